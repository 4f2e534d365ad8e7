#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"
#ifndef Q_OS_WIN
#include "filesizelimit.h"
#endif

#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Transfers that stay in flight until the test lets them go, so that the test
// sees exactly how many run at once. Addresses in `failing` fail.
class HeldTransfers
{
public:
    QSet<QString> failing;
    // Called at the start and at the end of each transfer, on the slot's thread.
    std::function<void(const QString &)> onStart;
    std::function<void(const QString &)> onEnd;

    bool transfer(const QString &address, int slot)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (onStart)
            onStart(address);
        started.append(address);
        slotsUsed.insert(slot);
        ++inFlight;
        mostInFlight = qMax(mostInFlight, inFlight);
        // Bounded so that a broken test fails instead of hanging the suite.
        released.wait_for(lock, std::chrono::seconds(60),
                          [&] { return releases > 0 || releaseAll || passing.contains(address); });
        if (releases > 0 && !passing.contains(address))
            --releases;
        --inFlight;
        if (onEnd)
            onEnd(address);
        return !failing.contains(address);
    }

    void release(int count = 1)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        releases += count;
        released.notify_all();
    }
    // Lets the transfer of one address go, now or when it starts.
    void releaseAddress(const QString &address)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        passing.insert(address);
        released.notify_all();
    }
    void releaseEverything()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        releaseAll = true;
        released.notify_all();
    }
    int inFlightNow() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return inFlight;
    }
    int most() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return mostInFlight;
    }
    QStringList startedAddresses() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return started;
    }
    int slotCount() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return slotsUsed.size();
    }

private:
    mutable std::mutex mutex;
    std::condition_variable released;
    int inFlight = 0;
    int mostInFlight = 0;
    int releases = 0;
    bool releaseAll = false;
    QSet<QString> passing;
    QStringList started;
    QSet<int> slotsUsed;
};

QStringList addresses(int count)
{
    QStringList list;
    for (int i = 1; i <= count; ++i)
        list.append(QStringLiteral("127.0.4.%1").arg(100 + i));
    return list;
}

// Devices in the given number of slots, each slot going on at once; the
// devices held back are in the job record, as in the terminal's runs.
RunOptions withoutPause(int atOnce)
{
    RunOptions options;
    options.atOnce = atOnce;
    options.pauseMs = 0;
    options.recordHeldInJob = true;
    return options;
}

QStringList repeated(const QString &text, int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(text);
    return list;
}

// Racks of two feeds each, in list order: rack 1's A and B, rack 2's, ...
QList<RunTarget> racks(int count)
{
    QList<RunTarget> targets;
    for (int rack = 1; rack <= count; ++rack) {
        for (int feed = 0; feed < 2; ++feed) {
            RunTarget target;
            target.address = QStringLiteral("127.0.%1.%2").arg(rack).arg(feed + 1);
            target.group = QStringLiteral("rack%1").arg(rack);
            target.package = PackageImage::fromBytes("firmware", QStringLiteral("fw.bin"));
            targets.append(target);
        }
    }
    return targets;
}

QStringList columnOf(const QList<QStringList> &rows, int column)
{
    QStringList values;
    for (const QStringList &row : rows)
        values.append(row.value(column));
    return values;
}

QStringList resultsOf(const QList<QStringList> &rows)
{
    return columnOf(rows, 3);
}

// Four devices in list order, in the groups given.
QList<RunTarget> grouped(const QStringList &groups)
{
    QList<RunTarget> targets = RunEngine::targetsOf(
        addresses(groups.size()), PackageImage::fromBytes("firmware", QStringLiteral("fw.bin")));
    for (int i = 0; i < groups.size(); ++i)
        targets[i].group = groups.at(i);
    return targets;
}

} // namespace

Q_DECLARE_METATYPE(RunEngine::Hold)

class TestRunEngine : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        job = JobState::instance();
        job->reset();
        QVERIFY(dir.isValid());
        journalPath = dir.filePath(QStringLiteral("journal-%1.csv").arg(++journalCount));
        journal = std::make_shared<RunJournal>();
        QVERIFY(journal->create(journalPath));
    }

    // Feed pairs: the slots fill with one device of each group, and never do
    // two devices of a group overlap.
    void groupsKeepTheirDevicesApart()
    {
        const QList<RunTarget> targets = racks(4);
        QHash<QString, QString> groupOf;
        for (const RunTarget &target : targets)
            groupOf.insert(target.address, target.group);
        QHash<QString, int> inFlightByGroup;
        int overlaps = 0;
        HeldTransfers transfers;
        // Both run under the transfers' own lock.
        transfers.onStart = [&](const QString &address) {
            if (++inFlightByGroup[groupOf.value(address)] > 1)
                ++overlaps;
        };
        transfers.onEnd = [&](const QString &address) { --inFlightByGroup[groupOf.value(address)]; };
        std::unique_ptr<QThread> run = startRun(targets, withoutPause(4), transfers);

        QTRY_COMPARE(transfers.inFlightNow(), 4);
        QStringList first = transfers.startedAddresses();
        first.sort();
        QCOMPARE(first, (QStringList {"127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"}));
        transfers.releaseEverything();
        QVERIFY(run->wait(30000));
        QCOMPARE(overlaps, 0);
        QCOMPARE(transfers.startedAddresses().size(), 8);
        QCOMPARE(job->okList().size(), 8);
    }

    void groupFailure_data()
    {
        QTest::addColumn<bool>("holds");
        QTest::addColumn<QStringList>("results"); // in list order of the four devices
        QTest::newRow("the rest of the group is held")
            << true << QStringList {"Failure", "Held", "Successful", "Successful"};
        QTest::newRow("the group goes on")
            << false << QStringList {"Failure", "Successful", "Successful", "Successful"};
    }

    // A refused A feed holds its B feed, while the other racks go on.
    void groupFailure()
    {
        QFETCH(bool, holds);
        QFETCH(QStringList, results);
        const QList<RunTarget> targets = racks(2);
        HeldTransfers transfers;
        transfers.failing = {targets.at(0).address};
        transfers.releaseEverything();
        RunOptions options = withoutPause(2);
        options.groupFailureHolds = holds;
        std::unique_ptr<QThread> run = startRun(targets, options, transfers);
        QVERIFY(run->wait(30000));

        QHash<QString, QStringList> rowOf;
        for (const QStringList &row : job->resultRows())
            rowOf.insert(row.value(2), row);
        QStringList seen;
        for (const RunTarget &target : targets)
            seen.append(rowOf.value(target.address).value(3));
        QCOMPARE(seen, results);
        QCOMPARE(transfers.startedAddresses().contains(targets.at(1).address), !holds);
        if (holds)
            QCOMPARE(rowOf.value(targets.at(1).address).value(4),
                     QStringLiteral("held: group rack1 had a failure"));
        // A group's hold is no hold of the run.
        QCOMPARE(engine->holdCause(), RunEngine::Hold::None);
        const QList<QStringList> outcomes = journalOutcomes();
        QCOMPARE(outcomes.size(), 4);
    }

    void runHoldWhateverTheGroups_data()
    {
        QTest::addColumn<QStringList>("groups"); // of the four devices
        QTest::addColumn<int>("canary");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<RunEngine::Hold>("cause");
        QTest::addColumn<QString>("reason"); // of the three devices held

        const QList<QPair<QString, QStringList>> groupings {
            {QStringLiteral("one group"), {"rackA", "rackA", "rackA", "rackA"}},
            {QStringLiteral("two groups"), {"rackA", "rackA", "rackB", "rackB"}},
            {QStringLiteral("no groups"), {"", "", "", ""}}};
        for (const auto &grouping : groupings) {
            QTest::addRow("%s, the canary fails", qPrintable(grouping.first))
                << grouping.second << 1 << QString() << RunEngine::Hold::Canary
                << "held: a canary device was not upgraded";
            QTest::addRow("%s, the failure limit is reached", qPrintable(grouping.first))
                << grouping.second << 0 << "1" << RunEngine::Hold::FailureLimit
                << "held: the failure limit was reached";
        }
    }

    // The first device fails and stops the run: every device left is held for
    // that, its own group's too, and the run says why.
    void runHoldWhateverTheGroups()
    {
        QFETCH(QStringList, groups);
        QFETCH(int, canary);
        QFETCH(QString, limit);
        QFETCH(RunEngine::Hold, cause);
        QFETCH(QString, reason);
        const QList<RunTarget> targets = grouped(groups);
        HeldTransfers transfers;
        transfers.failing = {targets.at(0).address};
        transfers.releaseEverything();
        RunOptions options = withoutPause(1);
        options.canary = canary;
        if (!limit.isEmpty())
            QVERIFY(options.setFailureLimit(limit));
        std::unique_ptr<QThread> run = startRun(targets, options, transfers);
        QVERIFY(run->wait(30000));

        QCOMPARE(transfers.startedAddresses(), addresses(1));
        const QList<QStringList> rows = job->resultRows();
        QCOMPARE(resultsOf(rows), (QStringList {"Failure", "Held", "Held", "Held"}));
        QCOMPARE(columnOf(rows, 4).mid(1), repeated(reason, 3));
        QCOMPARE(engine->holdCause(), cause);
        QCOMPARE(columnOf(journalOutcomes(), 4), columnOf(rows, 4));
    }

    // A break holds the rest for the break, also in groups: the devices it cut
    // off are no failures of their groups.
    void breakInAGroupedRunHoldsForTheBreak()
    {
        const QList<RunTarget> targets = racks(2);
        HeldTransfers transfers;
        transfers.failing = {targets.at(0).address, targets.at(2).address};
        std::unique_ptr<QThread> run = startRun(targets, withoutPause(2), transfers);
        // A failed check lets the run end before the transfers go away.
        const auto endRun = qScopeGuard([&] {
            transfers.releaseEverything();
            run->wait(30000);
        });
        QTRY_COMPARE(transfers.inFlightNow(), 2);
        engine->requestBreak();
        transfers.releaseEverything();
        QVERIFY(run->wait(30000));

        QHash<QString, QStringList> outcomeOf;
        for (const QStringList &outcome : journalOutcomes())
            outcomeOf.insert(outcome.value(2), outcome);
        QCOMPARE(outcomeOf.size(), 4);
        for (const int held : {1, 3}) {
            const QStringList outcome = outcomeOf.value(targets.at(held).address);
            QCOMPARE(outcome.mid(3, 2), (QStringList {"Held", "held: the run was broken off"}));
        }
        QCOMPARE(engine->holdCause(), RunEngine::Hold::Break);
    }

    // A device its group's failure holds is recorded as soon as that failure
    // is known, while the other groups are still at work.
    void groupHoldIsRecordedAtOnce()
    {
        const QList<RunTarget> targets = racks(2);
        HeldTransfers transfers;
        transfers.failing = {targets.at(0).address};
        std::mutex endedLock;
        QStringList ended;
        std::unique_ptr<QThread> run = startRun(targets, withoutPause(2), transfers);
        // A failed check lets the run end before the transfers go away.
        const auto endRun = qScopeGuard([&] {
            transfers.releaseEverything();
            run->wait(30000);
        });
        QTRY_COMPARE(transfers.inFlightNow(), 2);
        connect(engine.get(), &RunEngine::deviceEnded, [&](const DeviceOutcome &outcome) {
            const std::lock_guard<std::mutex> lock(endedLock);
            ended.append(outcome.address + QLatin1Char(' ') + outcome.result);
        });
        transfers.releaseAddress(targets.at(0).address);
        QTRY_VERIFY(journalOutcomes().size() == 2);
        QCOMPARE(journalOutcomes().at(1).mid(2, 3),
                 (QStringList {targets.at(1).address, "Held", "held: group rack1 had a failure"}));
        // Rack 2's first device is still in flight.
        QCOMPARE(transfers.inFlightNow(), 1);
        QCOMPARE(transfers.startedAddresses().size(), 2);
        QVERIFY(transfers.startedAddresses().contains(targets.at(2).address));
        // The journal line comes first, the signal right after it.
        const auto heldSignalled = [&] {
            const std::lock_guard<std::mutex> lock(endedLock);
            return ended.contains(targets.at(1).address + QStringLiteral(" Held"));
        };
        QTRY_VERIFY(heldSignalled());
        QCOMPARE(transfers.inFlightNow(), 1);
        transfers.releaseEverything();
        QVERIFY(run->wait(30000));
        QCOMPARE(resultsOf(journalOutcomes()), (QStringList {"Failure", "Held", "Successful", "Successful"}));
        QCOMPARE(engine->holdCause(), RunEngine::Hold::None);
    }

    // At most N devices at once, each in a slot of its own, every device once.
    void sideBySideNeverExceedsTheLimit()
    {
        HeldTransfers transfers;
        RunOptions options = withoutPause(3);
        std::unique_ptr<QThread> run = startRun(addresses(8), options, transfers);

        QTRY_COMPARE(transfers.inFlightNow(), 3);
        for (int done = 0; done < 8; ++done)
            transfers.release();
        QVERIFY(run->wait(30000));
        QCOMPARE(transfers.most(), 3);
        QCOMPARE(transfers.slotCount(), 3);
        // Every device once; slots side by side may begin theirs in any order.
        QStringList started = transfers.startedAddresses();
        started.sort();
        QCOMPARE(started, addresses(8));
        QCOMPARE(job->doneCount(), 8);
        QCOMPARE(job->okList().size(), 8);
        QCOMPARE(job->statusText(), QStringLiteral("8 successful "));
    }

    void failedCanaryHoldsTheRest_data()
    {
        QTest::addColumn<int>("canary");
        QTest::addColumn<int>("atOnce");
        QTest::addColumn<int>("failing"); // numbered from 1

        QTest::newRow("the last canary fails") << 2 << 4 << 2;
        // The canaries after a failed one are held too, whatever atOnce says.
        QTest::newRow("the first of three fails") << 3 << 2 << 1;
    }

    // The canary devices go one at a time; the first that fails holds back the rest.
    void failedCanaryHoldsTheRest()
    {
        QFETCH(int, canary);
        QFETCH(int, atOnce);
        QFETCH(int, failing);
        HeldTransfers transfers;
        transfers.failing = {addresses(5).at(failing - 1)};
        RunOptions options = withoutPause(atOnce);
        options.canary = canary;
        std::unique_ptr<QThread> run = startRun(addresses(5), options, transfers);
        for (int started = 1; started <= failing; ++started) {
            QTRY_COMPARE(transfers.startedAddresses().size(), started);
            QCOMPARE(transfers.inFlightNow(), 1);
            transfers.release();
        }
        QVERIFY(run->wait(30000));

        QCOMPARE(transfers.most(), 1);
        QCOMPARE(transfers.startedAddresses(), addresses(failing));
        const QList<QStringList> rows = job->resultRows();
        QCOMPARE(resultsOf(rows), repeated(QStringLiteral("Successful"), failing - 1)
                                      + QStringList {"Failure"}
                                      + repeated(QStringLiteral("Held"), 5 - failing));
        QCOMPARE(columnOf(rows, 4).mid(failing),
                 repeated(QStringLiteral("held: a canary device was not upgraded"), 5 - failing));
        QCOMPARE(job->failList(), addresses(5).mid(failing - 1));
    }

    void canariesThatSucceedLetTheRunGoOn()
    {
        HeldTransfers transfers;
        transfers.releaseEverything();
        RunOptions options = withoutPause(4);
        options.canary = 2;
        std::unique_ptr<QThread> run = startRun(addresses(6), options, transfers);
        QVERIFY(run->wait(30000));
        QCOMPARE(resultsOf(job->resultRows()), repeated(QStringLiteral("Successful"), 6));
    }

    void failureLimit_data()
    {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QList<int>>("failing");
        QTest::addColumn<int>("tried");

        // Devices numbered from 1; one at a time, so "tried" is exact.
        QTest::newRow("count reached") << "2" << QList<int> {2, 3, 7} << 3;
        QTest::newRow("count never reached") << "4" << QList<int> {2, 3, 7} << 10;
        // Two of the first two fail: 100 %, yet judged only from the fifth device on.
        QTest::newRow("percent from the fifth device") << "40%" << QList<int> {1, 2} << 5;
        QTest::newRow("percent below the limit") << "50%" << QList<int> {1, 2} << 10;
    }

    // Devices in flight finish; the addresses never tried are recorded as held.
    void failureLimit()
    {
        QFETCH(QString, limit);
        QFETCH(QList<int>, failing);
        QFETCH(int, tried);
        HeldTransfers transfers;
        transfers.releaseEverything();
        for (int n : failing)
            transfers.failing.insert(addresses(10).at(n - 1));
        RunOptions options = withoutPause(1);
        QVERIFY(options.setFailureLimit(limit));
        std::unique_ptr<QThread> run = startRun(addresses(10), options, transfers);
        QVERIFY(run->wait(30000));

        QCOMPARE(transfers.startedAddresses().size(), tried);
        const QStringList results = resultsOf(job->resultRows());
        QCOMPARE(results.size(), 10);
        QCOMPARE(results.mid(tried), repeated(QStringLiteral("Held"), 10 - tried));
        QVERIFY(!results.mid(0, tried).contains(QStringLiteral("Held")));
        QCOMPARE(columnOf(job->resultRows(), 4).mid(tried),
                 repeated(QStringLiteral("held: the failure limit was reached"), 10 - tried));
    }

    // Not answering the probe is no failed transfer: it does not count towards the limit.
    void unreachableDevicesDoNotCountAsFailures()
    {
        HeldTransfers transfers;
        transfers.releaseEverything();
        RunOptions options = withoutPause(1);
        QVERIFY(options.setFailureLimit(QStringLiteral("1")));
        std::unique_ptr<QThread> run = startRun(addresses(3), options, transfers, [](const QString &address) {
            return address != addresses(3).at(0);
        });
        QVERIFY(run->wait(30000));
        QCOMPARE(resultsOf(job->resultRows()),
                 (QStringList {"IP isn't existence", "Successful", "Successful"}));
    }

    // Every record is on disk before the next device starts.
    void journalHasEveryRecordBeforeTheNextDevice()
    {
        HeldTransfers transfers;
        transfers.releaseEverything();
        transfers.failing = {addresses(3).at(1)};
        QList<int> linesSeen;
        transfers.onStart = [&](const QString &) { linesSeen.append(journalLines().size()); };
        RunOptions options = withoutPause(1);
        std::unique_ptr<QThread> run = startRun(addresses(3), options, transfers);
        QVERIFY(run->wait(30000));

        // The header and every target "Planned" before the first device, then
        // one line per device ended.
        QCOMPARE(linesSeen, (QList<int> {4, 5, 6}));
        const QStringList lines = journalLines();
        QCOMPARE(lines.size(), 7);
        QCOMPARE(lines.at(0), QStringLiteral("number,time,address,result,reason"));
        for (int i = 0; i < 3; ++i) {
            const QStringList fields = lines.at(i + 1).split(QLatin1Char(','));
            QCOMPARE(fields.size(), 5);
            QCOMPARE(fields.at(0), QString::number(i + 1));
            QCOMPARE(fields.at(2), addresses(3).at(i));
            QCOMPARE(fields.at(3), QStringLiteral("Planned"));
        }
        const QList<QStringList> rows = job->resultRows();
        QCOMPARE(rows.at(1).at(4), QStringLiteral("local error: the transfer gave no reason"));
        // The journal's times are ISO 8601 with the offset from UTC; the job
        // record keeps the window's format.
        for (int i = 0; i < rows.size(); ++i) {
            QStringList fields = lines.at(i + 4).split(QLatin1Char(','));
            QStringList row = rows.at(i);
            const QDateTime journalTime = QDateTime::fromString(fields.takeAt(1), Qt::ISODate);
            const QDateTime rowTime = QDateTime::fromString(row.takeAt(1), DeviceOutcome::TimeFormat);
            QCOMPARE(fields, row);
            QVERIFY(rowTime.isValid());
            QCOMPARE(journalTime.toSecsSinceEpoch(), rowTime.toSecsSinceEpoch());
        }
        const QRegularExpression withOffset(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"));
        for (const QString &line : lines.mid(1)) {
            const QString time = line.section(QLatin1Char(','), 1, 1);
            QVERIFY2(withOffset.match(time).hasMatch(), qPrintable(line));
            QVERIFY2(QDateTime::fromString(time, Qt::ISODate).timeSpec() != Qt::LocalTime, qPrintable(line));
        }
        QStringList failed;
        QVERIFY(RunJournal::failedAddresses(journalPath, &failed));
        QCOMPARE(failed, QStringList {addresses(3).at(1)});
    }

    void breakEndsTheRunAfterTheDevicesInFlight_data()
    {
        QTest::addColumn<bool>("recordHeldInJob");
        QTest::newRow("window: the tables keep the devices tried") << false;
        QTest::newRow("terminal: every target in the record") << true;
    }

    // A break starts no further device and records the ones in flight; the
    // journal holds every target, those never started "Held".
    void breakEndsTheRunAfterTheDevicesInFlight()
    {
        QFETCH(bool, recordHeldInJob);
        HeldTransfers transfers;
        RunOptions options = withoutPause(2);
        options.recordHeldInJob = recordHeldInJob;
        std::unique_ptr<QThread> run = startRun(addresses(6), options, transfers);
        QTRY_COMPARE(transfers.inFlightNow(), 2);
        engine->requestBreak();
        transfers.releaseEverything();
        QVERIFY(run->wait(30000));
        QCOMPARE(transfers.startedAddresses().size(), 2);
        QCOMPARE(job->doneCount(), recordHeldInJob ? 6 : 2);
        QVERIFY(!job->isRunning());

        const QList<QStringList> outcomes = journalOutcomes();
        QCOMPARE(outcomes.size(), 6);
        QStringList started = transfers.startedAddresses();
        QStringList tried = columnOf(outcomes.mid(0, 2), 2);
        started.sort();
        tried.sort();
        QCOMPARE(tried, started);
        for (const QStringList &held : outcomes.mid(2)) {
            QCOMPARE(held.at(3), QStringLiteral("Held"));
            QCOMPARE(held.at(4), QStringLiteral("held: the run was broken off"));
        }
        // Numbered on from the job record's last device.
        QCOMPARE(columnOf(outcomes, 0), (QStringList {"1", "2", "3", "4", "5", "6"}));
        QStringList retried;
        QVERIFY(RunJournal::failedAddresses(journalPath, &retried));
        QCOMPARE(retried.size(), 4);
    }

    void holdLetsTheDevicesInFlightEndAndStartsNoOther_data()
    {
        QTest::addColumn<bool>("released");
        QTest::newRow("released: the run goes on") << true;
        QTest::newRow("broken while held: the rest held for the break") << false;
    }

    // While starts are held the devices in flight end as usual and their
    // slots wait; a release lets the run go on, a break ends it.
    void holdLetsTheDevicesInFlightEndAndStartsNoOther()
    {
        QFETCH(bool, released);
        HeldTransfers transfers;
        std::unique_ptr<QThread> run = startRun(addresses(4), withoutPause(2), transfers);
        const auto endRun = qScopeGuard([&] {
            engine->holdStarts(false);
            transfers.releaseEverything();
            run->wait(30000);
        });
        QTRY_COMPARE(transfers.inFlightNow(), 2);
        engine->holdStarts(true);
        transfers.release(2);
        QTRY_COMPARE(engine->slotsHeldBack(), 2);
        QCOMPARE(transfers.inFlightNow(), 0);
        // The two slots may reach their transfers in either order.
        QStringList started = transfers.startedAddresses();
        started.sort();
        QCOMPARE(started, addresses(2));
        QCOMPARE(job->doneCount(), 2);
        QVERIFY(job->isRunning());

        transfers.releaseEverything();
        if (released)
            engine->holdStarts(false);
        else
            engine->requestBreak();
        QVERIFY(run->wait(30000));
        QCOMPARE(engine->slotsHeldBack(), 0);
        const QList<QStringList> outcomes = journalOutcomes();
        QCOMPARE(outcomes.size(), 4);
        if (released) {
            QCOMPARE(transfers.startedAddresses().size(), 4);
            QCOMPARE(job->okList().size(), 4);
            return;
        }
        QCOMPARE(transfers.startedAddresses().size(), 2);
        for (const QStringList &held : outcomes.mid(2))
            QCOMPARE(held.mid(3, 2), (QStringList {"Held", "held: the run was broken off"}));
        QCOMPARE(engine->holdCause(), RunEngine::Hold::Break);
    }

    // A journal line that cannot be written starts no further device: the
    // rest are held and the run says so, once.
    void journalThatCannotBeWrittenHoldsTheRest()
    {
#ifdef Q_OS_WIN
        QSKIP("Windows has no file size limit of a process to make the journal's write fail");
#else
        HeldTransfers transfers;
        RunOptions options = withoutPause(1);
        std::mutex textsLock;
        QStringList failed;
        std::unique_ptr<QThread> run = startRun(addresses(4), options, transfers);
        QTRY_COMPARE(transfers.inFlightNow(), 1);
        connect(engine.get(), &RunEngine::journalFailed, [&](const QString &text) {
            const std::lock_guard<std::mutex> lock(textsLock);
            failed.append(text);
        });
        {
            // The journal may not grow past what it holds now (the disk is
            // full, as far as it is concerned): the first outcome line fails.
            FileSizeLimit limit;
            QVERIFY(limit.set(QFileInfo(journalPath).size()));
            transfers.releaseEverything();
            QVERIFY(run->wait(30000));
        }
        QCOMPARE(transfers.startedAddresses(), addresses(1));
        QCOMPARE(resultsOf(job->resultRows()), (QStringList {"Successful", "Held", "Held", "Held"}));
        QCOMPARE(columnOf(job->resultRows(), 4).mid(1),
                 repeated(QStringLiteral("held: the run journal could not be written"), 3));
        const std::lock_guard<std::mutex> lock(textsLock);
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.at(0).contains(QStringLiteral("no further device was started")),
                 qPrintable(failed.at(0)));
        // On disk every target is still "Planned": a retry takes them all.
        QStringList retried;
        QVERIFY(RunJournal::failedAddresses(journalPath, &retried));
        QCOMPARE(retried, addresses(4));
#endif
    }

private:
    std::unique_ptr<QThread> startRun(
        const QStringList &list, const RunOptions &options, HeldTransfers &transfers,
        RunEngine::Probe probe = [](const QString &) { return true; })
    {
        const auto package = PackageImage::fromBytes("firmware", QStringLiteral("fw.bin"));
        return startRun(RunEngine::targetsOf(list, package), options, transfers, probe);
    }

    std::unique_ptr<QThread> startRun(
        const QList<RunTarget> &targets, const RunOptions &options, HeldTransfers &transfers,
        RunEngine::Probe probe = [](const QString &) { return true; })
    {
        engine = std::make_unique<RunEngine>(job);
        engine->setProbe(probe);
        engine->setJournal(journal);
        RunEngine *runEngine = engine.get();
        std::unique_ptr<QThread> thread(QThread::create([runEngine, targets, options, &transfers] {
            runEngine->run(targets, options, [runEngine, &transfers](const RunTarget &target, int slot) {
                // Each device takes its package: a failure is one of the
                // package's, which a canary's failure must be to hold the run.
                runEngine->setSlotBytesSent(slot, 1024);
                return transfers.transfer(target.address, slot);
            });
        }));
        thread->start();
        return thread;
    }

    // The journal's outcome lines, split into fields.
    QList<QStringList> journalOutcomes() const
    {
        QList<QStringList> outcomes;
        for (const QString &line : journalLines().mid(1)) {
            QStringList fields;
            if (!RunJournal::parseCsvLine(line.toUtf8(), &fields))
                return {};
            if (fields.value(3) != QLatin1String("Planned"))
                outcomes.append(fields);
        }
        return outcomes;
    }

    QStringList journalLines() const
    {
        QFile file(journalPath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    JobState *job = nullptr;
    QTemporaryDir dir;
    int journalCount = 0;
    QString journalPath;
    std::shared_ptr<RunJournal> journal;
    std::unique_ptr<RunEngine> engine;
};

QTEST_GUILESS_MAIN(TestRunEngine)
#include "test_runengine.moc"
