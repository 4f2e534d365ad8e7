#include "cli/signalsteps.h"

#include <QtTest>

#include <csignal>

Q_DECLARE_METATYPE(SignalSteps::Step)

namespace {

using Step = SignalSteps::Step;

} // namespace

// The rule of the stopping steps in one place: which event stops the devices
// from starting, which breaks them off, which ends at once, and the status.
// The caller gone (--stop-with-parent) and the console window closed are
// taken as SIGHUP.
class TestSignalSteps : public QObject
{
    Q_OBJECT

private slots:
    void sequences_data()
    {
        QTest::addColumn<QList<int>>("signalNumbers");
        QTest::addColumn<QList<Step>>("steps");
        QTest::addColumn<int>("firstSignal");

        const Step stop = Step::StopStarting, none = Step::None, breakOff = Step::BreakOff,
                   end = Step::EndNow;
        QTest::newRow("SIGINT") << QList<int> {SIGINT} << QList<Step> {stop} << SIGINT;
        QTest::newRow("SIGTERM twice") << QList<int> {SIGTERM, SIGTERM} << QList<Step> {stop, breakOff}
                                       << SIGTERM;
        QTest::newRow("SIGINT three times")
            << QList<int> {SIGINT, SIGINT, SIGINT} << QList<Step> {stop, breakOff, end} << SIGINT;
        QTest::newRow("SIGINT then SIGTERM") << QList<int> {SIGINT, SIGTERM} << QList<Step> {stop, breakOff}
                                             << SIGINT;
        QTest::newRow("SIGHUP alone, as when ssh drops") << QList<int> {SIGHUP} << QList<Step> {stop} << SIGHUP;
        // The caller's Ctrl-C reaches both, the caller exits and its terminal hangs up.
        QTest::newRow("Ctrl-C, then the terminal hangs up")
            << QList<int> {SIGINT, SIGHUP} << QList<Step> {stop, none} << SIGINT;
        QTest::newRow("hangups never add up")
            << QList<int> {SIGHUP, SIGHUP, SIGHUP, SIGHUP} << QList<Step> {stop, none, none, none} << SIGHUP;
        QTest::newRow("a hangup between two SIGINTs")
            << QList<int> {SIGINT, SIGHUP, SIGINT} << QList<Step> {stop, none, breakOff} << SIGINT;
        QTest::newRow("hangups do not bring the end nearer")
            << QList<int> {SIGINT, SIGHUP, SIGINT, SIGHUP, SIGHUP, SIGINT}
            << QList<Step> {stop, none, breakOff, none, none, end} << SIGINT;
        // Delivered by number when both are pending: SIGHUP comes first.
        QTest::newRow("a hangup, then SIGINT: the devices already stopped starting")
            << QList<int> {SIGHUP, SIGINT} << QList<Step> {stop, none} << SIGHUP;
        QTest::newRow("a hangup, then two SIGTERMs")
            << QList<int> {SIGHUP, SIGTERM, SIGTERM} << QList<Step> {stop, none, breakOff} << SIGHUP;
        QTest::newRow("a hangup, then three SIGINTs")
            << QList<int> {SIGHUP, SIGINT, SIGINT, SIGINT} << QList<Step> {stop, none, breakOff, end} << SIGHUP;
    }

    void sequences()
    {
        QFETCH(QList<int>, signalNumbers);
        QFETCH(QList<Step>, steps);
        QFETCH(int, firstSignal);
        SignalSteps rule;
        QCOMPARE(rule.firstSignal(), 0);
        QList<Step> taken;
        for (const int number : signalNumbers)
            taken.append(rule.take(number));
        QCOMPARE(taken, steps);
        QCOMPARE(rule.firstSignal(), firstSignal);
    }
};

QTEST_GUILESS_MAIN(TestSignalSteps)
#include "test_signalsteps.moc"
