#include "core/run/rolloutrules.h"

#include <QtTest>

namespace {

using Rules = RolloutRules;

QString holdText(Rules::Hold hold)
{
    switch (hold) {
    case Rules::Hold::None:
        break;
    case Rules::Hold::Break:
        return QStringLiteral("break");
    case Rules::Hold::Canary:
        return QStringLiteral("canary");
    case Rules::Hold::FailureLimit:
        return QStringLiteral("limit");
    case Rules::Hold::Journal:
        return QStringLiteral("journal");
    }
    return QStringLiteral("none");
}

// Plays a rollout written as steps, each checked as it is taken:
//   t0>3    slot 0 takes target 3 ("t1>-": slot 1 takes none)
//   f3      target 3 was flashed and is watched
//   e3:u    target 3 ended: u upgraded, c current, n unreachable,
//           f failed before its first byte, F failed after bytes
//   e3:F=canary        ... and that held the run ("limit" for the failure limit)
//   e3:f=group:4,5     ... and held its group's queued targets 4 and 5
//   r3      target 3 may be tried again and is queued for it; !r3: may not
//   +500    500 ms pass
//   b       a break
//   s       no further device starts
class Player
{
public:
    Player(const QStringList &groups, const RunOptions &options) { rules.begin(groups, options); }

    // Empty when every step went as written, else what went otherwise.
    QString play(const QString &script)
    {
        const QStringList steps = script.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &step : steps) {
            const QString error = playStep(step);
            if (!error.isEmpty())
                return step + QStringLiteral(": ") + error;
        }
        return QString();
    }

private:
    QString playStep(const QString &step)
    {
        const QChar kind = step.at(0);
        if (kind == QLatin1Char('t')) {
            const int slot = step.mid(1, step.indexOf(QLatin1Char('>')) - 1).toInt();
            const QString expected = step.mid(step.indexOf(QLatin1Char('>')) + 1);
            Rules::TimePoint wakeAt;
            const int taken = rules.take(slot, now, &wakeAt);
            const QString got = taken < 0 ? QStringLiteral("-") : QString::number(taken);
            return got == expected ? QString() : QStringLiteral("took %1").arg(got);
        }
        if (kind == QLatin1Char('f')) {
            rules.flashed(step.mid(1).toInt());
            return QString();
        }
        if (kind == QLatin1Char('e'))
            return playEnd(step);
        if (kind == QLatin1Char('r') || kind == QLatin1Char('!')) {
            const bool expected = kind == QLatin1Char('r');
            const int target = step.mid(expected ? 1 : 2).toInt();
            if (rules.mayRetry(target, true) != expected)
                return QStringLiteral("mayRetry is %1").arg(!expected);
            if (expected)
                rules.retryLater(target, now);
            return QString();
        }
        if (kind == QLatin1Char('+')) {
            now += std::chrono::milliseconds(step.mid(1).toInt());
            return QString();
        }
        if (kind == QLatin1Char('b')) {
            rules.breakOff();
            return QString();
        }
        if (kind == QLatin1Char('s'))
            return rules.stopping() ? QString() : QStringLiteral("not stopping");
        return QStringLiteral("unknown step");
    }

    QString playEnd(const QString &step)
    {
        const int colon = step.indexOf(QLatin1Char(':'));
        const int target = step.mid(1, colon - 1).toInt();
        const QChar how = step.at(colon + 1);
        const QString expected = step.contains(QLatin1Char('=')) ? step.mid(step.indexOf(QLatin1Char('=')) + 1)
                                                                 : QStringLiteral("none");
        Rules::Ending ending = Rules::Ending::Failed;
        if (how == QLatin1Char('u'))
            ending = Rules::Ending::Upgraded;
        else if (how == QLatin1Char('c'))
            ending = Rules::Ending::Current;
        else if (how == QLatin1Char('n'))
            ending = Rules::Ending::Unreachable;
        const bool tookBytes = how == QLatin1Char('u') || how == QLatin1Char('F');
        const Rules::Consequence consequence = rules.ended(target, ending, tookBytes);
        QString got = holdText(consequence.stoppedBy);
        if (!consequence.heldByGroup.isEmpty()) {
            QStringList held;
            for (const int heldTarget : consequence.heldByGroup)
                held.append(QString::number(heldTarget));
            got = QStringLiteral("group:") + held.join(QLatin1Char(','));
        }
        return got == expected ? QString() : QStringLiteral("consequence %1").arg(got);
    }

    Rules rules;
    Rules::TimePoint now = Rules::Clock::now();
};

QStringList noGroups(int count)
{
    return QVector<QString>(count).toList();
}

RunOptions options(int atOnce, int canary = 0, const QString &limit = QString())
{
    RunOptions runOptions;
    runOptions.atOnce = atOnce;
    runOptions.canary = canary;
    if (!limit.isEmpty())
        runOptions.setFailureLimit(limit);
    return runOptions;
}

} // namespace

Q_DECLARE_METATYPE(RunOptions)

class TestRolloutRules : public QObject
{
    Q_OBJECT

private slots:
    void rollouts_data()
    {
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<RunOptions>("options");
        QTest::addColumn<QString>("script");

        // The failure limit counts what is in doubt: a device flashed and
        // still coming back may yet be lost.
        QTest::newRow("a limit of one: one device in doubt at a time")
            << noGroups(8) << options(2, 0, "1") << "t0>0 t1>- f0 t1>- e0:u t1>1 f1 t0>- e1:F=limit s";
        QTest::newRow("a limit of two: the third waits for the first two")
            << noGroups(4) << options(4, 0, "2") << "t0>0 t1>1 t2>- f0 f1 t2>- e0:u t2>2 e1:u e2:u t0>3";
        QTest::newRow("a device found current frees its place at once")
            << noGroups(3) << options(2, 0, "1") << "t0>0 t1>- e0:c t1>1 e1:u t0>2";
        QTest::newRow("unreachable is no failure") << noGroups(3) << options(1, 0, "1") << "t0>0 e0:n t0>1";

        // The canary role goes to the first device actually flashed.
        QTest::newRow("canary: current devices pass the role on")
            << noGroups(4) << options(2, 1) << "t1>- t0>0 t1>- e0:c t1>- t0>1 t1>- e1:u t1>2 t0>3";
        QTest::newRow("canary: unreachable passes the role on")
            << noGroups(3) << options(2, 1) << "t0>0 e0:n t1>- t0>1 t1>- e1:u t1>2";
        QTest::newRow("canary: failed before its first byte passes the role on")
            << noGroups(3) << options(2, 1) << "t0>0 e0:f t0>1 t1>- f1 t1>- e1:u t1>2";
        QTest::newRow("canary: failed after bytes holds the run")
            << noGroups(3) << options(2, 1) << "t0>0 f0 t1>- e0:F=canary s";
        QTest::newRow("canary: tried again later, the role passes on")
            << noGroups(3) << withRetries(1, 2, 1) << "t0>0 r0 t0>1 t1>- e1:u t1>2 t0>- +1000 t0>0";
        QTest::newRow("two canaries, one at a time")
            << noGroups(4) << options(3, 2) << "t0>0 t0>- e0:u t1>- t0>1 e1:u t1>2 t2>3";

        // Feed pairs: one device of a group at a time; a failure holds the rest of it.
        QTest::newRow("groups: one device of each at a time")
            << QStringList {"A", "A", "B", "B"} << options(4) << "t0>0 t1>2 t2>- e0:u t2>1 t3>- e2:u t3>3";
        QTest::newRow("groups: a failure holds its group")
            << QStringList {"A", "A", "A", "B"} << options(2) << "t0>0 t1>3 e0:F=group:1,2 t0>- e3:u s";
        QTest::newRow("groups: not answering holds its group")
            << QStringList {"A", "A", "B"} << options(1) << "t0>0 e0:n=group:1 t0>2";
        QTest::newRow("groups: a current device holds nothing")
            << QStringList {"A", "A"} << options(1) << "t0>0 e0:c t0>1";

        // Retries: behind the devices not yet tried, when due, in their group's place.
        QTest::newRow("retry when due, behind the rest")
            << noGroups(2) << withRetries(1) << "t0>0 r0 t0>1 e1:u t0>- +999 t0>- +1 t0>0 !r0 e0:f s";
        QTest::newRow("a retry keeps its group's place")
            << QStringList {"A", "A"} << withRetries(1) << "t0>0 r0 t0>- +1000 t0>0 e0:u t0>1";
        QTest::newRow("no retry after a break") << noGroups(2) << withRetries(1) << "t0>0 b !r0 e0:f s";
    }

    void rollouts()
    {
        QFETCH(QStringList, groups);
        QFETCH(RunOptions, options);
        QFETCH(QString, script);
        Player player(groups, options);
        const QString error = player.play(script);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void failureShare_data()
    {
        QTest::addColumn<int>("current"); // found current, first in the list
        QTest::addColumn<int>("failing"); // after them, every one fails after bytes
        QTest::addColumn<QString>("limit");
        QTest::addColumn<int>("flashed"); // before the limit held the rest

        // A share of the devices flashed, never of those found current.
        QTest::newRow("8 failing alone, 50 %") << 0 << 8 << "50%" << 5;
        QTest::newRow("12 current and 8 failing, 50 %") << 12 << 8 << "50%" << 5;
        QTest::newRow("12 current and 8 failing, a count of 3") << 12 << 8 << "3" << 3;
    }

    // One device at a time, so that each is ended before the next is asked for.
    void failureShare()
    {
        QFETCH(int, current);
        QFETCH(int, failing);
        QFETCH(QString, limit);
        QFETCH(int, flashed);
        Rules rules;
        rules.begin(noGroups(current + failing), options(1, 0, limit));
        const Rules::TimePoint now = Rules::Clock::now();
        Rules::TimePoint wakeAt;
        int tried = 0;
        for (int target = rules.take(0, now, &wakeAt); target >= 0; target = rules.take(0, now, &wakeAt)) {
            if (target < current) {
                rules.ended(target, Rules::Ending::Current, false);
                continue;
            }
            ++tried;
            rules.flashed(target);
            rules.ended(target, Rules::Ending::Failed, true);
        }
        QCOMPARE(tried, flashed);
        QCOMPARE(rules.hold(), Rules::Hold::FailureLimit);
        Rules::Hold cause = Rules::Hold::None;
        QCOMPARE(rules.takeRemaining(&cause).size(), failing - flashed);
        QCOMPARE(cause, Rules::Hold::FailureLimit);
    }

    // What never started is handed back once, with what held it.
    void remainingAreHeldForTheirCause()
    {
        Rules rules;
        rules.begin(noGroups(3), options(1));
        Rules::TimePoint wakeAt;
        QCOMPARE(rules.take(0, Rules::Clock::now(), &wakeAt), 0);
        rules.breakOff();
        QCOMPARE(rules.take(0, Rules::Clock::now(), &wakeAt), -1);
        Rules::Hold cause = Rules::Hold::None;
        QCOMPARE(rules.takeRemaining(&cause), (QList<int> {1, 2}));
        QCOMPARE(cause, Rules::Hold::Break);
        QVERIFY(rules.takeRemaining(&cause).isEmpty());
        QVERIFY(rules.journalFailed());
        QVERIFY(!rules.journalFailed());
    }

private:
    static RunOptions withRetries(int retries, int atOnce = 1, int canary = 0)
    {
        RunOptions runOptions = options(atOnce, canary);
        runOptions.retries = retries;
        runOptions.retryDelayMs = 1000;
        return runOptions;
    }
};

QTEST_GUILESS_MAIN(TestRolloutRules)
#include "test_rolloutrules.moc"
