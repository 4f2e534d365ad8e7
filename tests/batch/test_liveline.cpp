/*
 * Checks the exact text that two formatters produce, without starting a batch run. The live line
 * rows give counts, a width and waiting times, from which text() builds the device and wait lists
 * for a static function; duration() checks the clock format by itself. The device line test feeds
 * four attempts to one object in order, because its count carries over from line to line. The
 * wording about attempts comes from a static function that looks at a single outcome.
 */
#include "cli/deviceline.h"
#include "cli/liveline.h"

#include "core/run/deviceoutcome.h"

#include <QtTest>

// The lines of pellmore-batch on a terminal. The live line: whole entries
// only, the count of the rest, the time left at the pace so far and what the
// run waits for. The device lines: counted by device, never by attempt, and
// an attempt named only where another could follow.
class TestLiveLine final : public QObject
{
    Q_OBJECT

private slots:
    // The rows share ten targets and 30 s elapsed, both set in text(). With 2 done in 30 s a
    // device takes 15 s, so the 8 left give the "about 2:00 left" of the expected lines.
    void text_data()
    {
        QTest::addColumn<int>("done");
        QTest::addColumn<int>("inFlight"); // 127.0.1.11, 127.0.1.12, ... at 40 %
        QTest::addColumn<int>("width");
        QTest::addColumn<QStringList>("retries"); // "address ms until due"
        QTest::addColumn<QList<qint64>>("comingBack"); // ms since each transfer ended
        QTest::addColumn<QString>("line");

        const QStringList none;
        QTest::newRow("everything fits")
            << 2 << 2 << 120 << none << QList<qint64>()
            << "2/10 done, 0:30, about 2:00 left  127.0.1.11 40%  127.0.1.12 40%";
        // 68 columns once showed 127.0.1.13 as "127.0.1.1".
        QTest::newRow("68 columns: whole entries and the rest counted")
            << 2 << 4 << 68 << none << QList<qint64>()
            << "2/10 done, 0:30, about 2:00 left  127.0.1.11 40%  +3 more";
        // The summary takes 32 columns and one device entry 16 more, which makes 48 and passes the
        // width of 45. The count takes 9 columns, so the line ends at 41 with all four devices
        // counted.
        QTest::newRow("room for the count only")
            << 2 << 4 << 45 << none << QList<qint64>() << "2/10 done, 0:30, about 2:00 left  +4 more";
        // With nothing done there is no pace to work from, so the estimate is left out instead of
        // being shown as zero or endless.
        QTest::newRow("nothing done yet: no estimate")
            << 0 << 1 << 80 << none << QList<qint64>() << "0/10 done, 0:30  127.0.1.11 40%";
        // The number is the size of the list and the time its largest entry, whatever the order:
        // 30, 40 and 5 s give 40 s.
        QTest::newRow("devices coming back beside one in flight")
            << 2 << 1 << 120 << none << QList<qint64> {30000, 40000, 5000}
            << "2/10 done, 0:30, about 2:00 left, waiting: 3 coming back (longest 40 s)  127.0.1.11 40%";
        // Only the summary is cut, at 19 characters for a width of 20; the device entry is dropped
        // whole before that.
        QTest::newRow("a narrow terminal cuts no address")
            << 2 << 1 << 20 << none << QList<qint64>() << "2/10 done, 0:30, ab";
        // Nothing in flight: an estimate would only grow with the wait.
        QTest::newRow("only waiting: what for, and no estimate")
            << 2 << 0 << 120 << QStringList {"127.0.1.7 24300"} << QList<qint64> {40000, 12000}
            << "2/10 done, 0:30, waiting: 127.0.1.7 retry in 25 s, 2 coming back (longest 40 s)";
        // The retry named is the one with the smallest time, 5 s, although it stands second in the
        // list; the other two are only counted.
        QTest::newRow("the soonest of several retries")
            << 2 << 0 << 120 << QStringList {"127.0.1.8 90000", "127.0.1.7 5000", "127.0.1.9 200000"}
            << QList<qint64>() << "2/10 done, 0:30, waiting: 127.0.1.7 retry in 5 s and 2 more";
        // Times until a retry round up to whole seconds: 300 ms shows as 1 s, and 24300 ms in the
        // other rows as 25 s. Rounding down would show a retry as due while it still waits.
        QTest::newRow("a retry due in under a second is not due yet")
            << 2 << 0 << 120 << QStringList {"127.0.1.7 300"} << QList<qint64>()
            << "2/10 done, 0:30, waiting: 127.0.1.7 retry in 1 s";
        QTest::newRow("one long reboot") << 2 << 0 << 120 << none << QList<qint64> {185000}
                                         << "2/10 done, 0:30, waiting: 1 coming back (3:05)";
        // The wait would take 34 columns after the summary's 32, together 66 in a width of 50. The
        // count needs 9 and fits, so it is kept and the wait is dropped.
        QTest::newRow("narrow: the wait gives way to the count of those in flight")
            << 2 << 2 << 50 << QStringList {"127.0.1.7 24300"} << QList<qint64>()
            << "2/10 done, 0:30, about 2:00 left  +2 more";
    }

    void text()
    {
        QFETCH(int, done);
        QFETCH(int, inFlight);
        QFETCH(int, width);
        QFETCH(QStringList, retries);
        QFETCH(QList<qint64>, comingBack);
        QFETCH(QString, line);
        QList<LiveLine::Device> devices;
        for (int i = 0; i < inFlight; ++i)
            devices.append({QStringLiteral("127.0.1.%1").arg(11 + i), 40});
        // The flag tells the two kinds of wait apart and with them the meaning of the time: true
        // is a retry and the time until it is due, false a device coming back and the time since
        // its transfer ended.
        QList<RunEngine::Waiting> waits;
        for (const QString &retry : qAsConst(retries))
            waits.append({retry.section(QLatin1Char(' '), 0, 0), true,
                          retry.section(QLatin1Char(' '), 1).toLongLong()});
        for (const qint64 ms : qAsConst(comingBack))
            waits.append({QStringLiteral("127.0.1.50"), false, ms});
        const QString text = LiveLine::text(done, 10, 30000, devices, width, waits);
        QCOMPARE(text, line);
        // The comparison is strict: the text has to leave at least one column free, even where it
        // had to be cut.
        QVERIFY(text.size() < width);
    }

    void duration_data()
    {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("seconds") << qint64(42000) << "0:42";
        QTest::newRow("minutes") << qint64(605000) << "10:05";
        // 3909 s are one hour and 309 s. Once hours are shown the minutes get two digits, 05,
        // while the rows without hours keep a single digit as in 0:42.
        QTest::newRow("hours") << qint64(3909000) << "1:05:09";
    }

    void duration()
    {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(LiveLine::duration(ms), text);
    }

    // A device tried again prints a line for each attempt, but [n/total]
    // counts devices: it never runs past the total.
    void deviceLinesCountDevices()
    {
        // The total is two devices although four lines follow. The count moves only with a final
        // outcome, so it goes 0, 1, 1, 2.
        DeviceLine lines(2);
        const QString absent = QStringLiteral("127.0.1.7"), good = QStringLiteral("127.0.1.8");
        const OutcomeReason unreachable(OutcomeReason::Category::Unreachable,
                                        QStringLiteral("no answer to ping"));
        QStringList printed;
        printed << lines.add(outcome(absent, 1, false, unreachable));
        printed << lines.add(outcome(good, 1, true, OutcomeReason()));
        printed << lines.add(outcome(absent, 2, false, unreachable));
        // A final failure counts as done just as a success does, which brings the count to the
        // full 2 of 2.
        printed << lines.add(outcome(absent, 3, true, unreachable));
        QCOMPARE(printed,
                 (QStringList {
                     "[0/2] 127.0.1.7 IP isn't existence (unreachable: no answer to ping, attempt 1 of 3, "
                     "tried again)",
                     "[1/2] 127.0.1.8 Successful",
                     "[1/2] 127.0.1.7 IP isn't existence (unreachable: no answer to ping, attempt 2 of 3, "
                     "tried again)",
                     "[2/2] 127.0.1.7 IP isn't existence (unreachable: no answer to ping, attempt 3 of 3)",
                 }));
    }

    // Each row sets the fields that decide the wording: which attempt of how many, whether it is
    // final, why it failed and how many package bytes went out.
    void attemptDetail_data()
    {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<bool>("final");
        QTest::addColumn<int>("category"); // OutcomeReason::Category; None: succeeded
        QTest::addColumn<qint64>("bytesSent");
        QTest::addColumn<QString>("detail");

        const int none = int(OutcomeReason::Category::None);
        const int unreachable = int(OutcomeReason::Category::Unreachable);
        const int login = int(OutcomeReason::Category::LoginRefused);
        const int silent = int(OutcomeReason::Category::Silent);
        const int closed = int(OutcomeReason::Category::ClosedEarly);
        const int notBack = int(OutcomeReason::Category::NotBack);
        // With a single attempt allowed the detail stays empty even for a failure, since there was
        // no retry to explain.
        QTest::newRow("one attempt allowed") << 1 << 1 << true << login << qint64(0) << "";
        QTest::newRow("tried again") << 1 << 3 << false << unreachable << qint64(0)
                                     << "attempt 1 of 3, tried again";
        QTest::newRow("the first attempt succeeded") << 1 << 3 << true << none << qint64(40000) << "";
        QTest::newRow("a later attempt succeeded")
            << 2 << 3 << true << none << qint64(40000) << "attempt 2 of 3";
        QTest::newRow("the last attempt failed")
            << 3 << 3 << true << unreachable << qint64(0) << "attempt 3 of 3";
        QTest::newRow("a refused login is never tried again")
            << 1 << 3 << true << login << qint64(0) << "not tried again: the device refused the login";
        QTest::newRow("silent after package bytes")
            << 1 << 3 << true << silent << qint64(2048) << "not tried again: package bytes were sent";
        // The bytes decide here, not the category: this row and the silent one differ in category
        // but give the same text, while the refused login with no bytes sent gets a text of its
        // own.
        QTest::newRow("not back from the reboot")
            << 1 << 3 << true << notBack << qint64(40000) << "not tried again: package bytes were sent";
        QTest::newRow("a later attempt that sent bytes")
            << 2 << 3 << true << closed << qint64(1024)
            << "attempt 2 of 3, not tried again: package bytes were sent";
        // A break or a hold of the run stops a retry its reason allowed.
        QTest::newRow("a retry the run did not start")
            << 1 << 3 << true << unreachable << qint64(0)
            << "not tried again: the run started no further attempt";
    }

    // "attempt 1 of 3" only where another attempt could follow.
    void attemptDetail()
    {
        QFETCH(int, attempt);
        QFETCH(int, attempts);
        QFETCH(bool, final);
        QFETCH(int, category);
        QFETCH(qint64, bytesSent);
        QFETCH(QString, detail);
        DeviceOutcome outcome;
        outcome.attempt = attempt;
        outcome.attempts = attempts;
        outcome.final = final;
        // A row has no column for success: the category None stands for it, and the reason is then
        // left as constructed.
        outcome.succeeded = category == int(OutcomeReason::Category::None);
        if (!outcome.succeeded)
            outcome.reason = OutcomeReason(OutcomeReason::Category(category), QStringLiteral("detail"));
        outcome.bytesSent = bytesSent;
        QCOMPARE(DeviceLine::attemptDetail(outcome), detail);
    }

private:
    // Builds an attempt out of three. An empty reason makes it a success, so the flag and the
    // result text cannot disagree with the reason passed in.
    static DeviceOutcome outcome(const QString &address, int attempt, bool final, const OutcomeReason &reason)
    {
        DeviceOutcome outcome;
        outcome.address = address;
        outcome.attempt = attempt;
        outcome.attempts = 3;
        outcome.final = final;
        outcome.succeeded = reason.isEmpty();
        outcome.result
            = reason.isEmpty() ? QStringLiteral("Successful") : QStringLiteral("IP isn't existence");
        outcome.reason = reason;
        return outcome;
    }
};

QTEST_GUILESS_MAIN(TestLiveLine)
#include "test_liveline.moc"
