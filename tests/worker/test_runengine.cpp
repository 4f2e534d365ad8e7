#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"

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
    // Called at the start of each transfer, on the slot's thread.
    std::function<void(const QString &)> onStart;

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
        released.wait_for(lock, std::chrono::seconds(60), [this] { return releases > 0 || releaseAll; });
        if (releases > 0)
            --releases;
        --inFlight;
        return !failing.contains(address);
    }

    void release(int count = 1)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        releases += count;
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

// Devices in the given number of slots, each slot going on at once.
RunOptions withoutPause(int atOnce)
{
    RunOptions options;
    options.atOnce = atOnce;
    options.pauseMs = 0;
    return options;
}

QStringList repeated(const QString &text, int count)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(text);
    return list;
}

QStringList resultsOf(const QList<QStringList> &rows)
{
    QStringList results;
    for (const QStringList &row : rows)
        results.append(row.value(3));
    return results;
}

} // namespace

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

    // The canary devices go one at a time; one that fails holds back the rest.
    void failedCanaryHoldsTheRest()
    {
        HeldTransfers transfers;
        transfers.failing = {addresses(5).at(1)};
        RunOptions options = withoutPause(4);
        options.canary = 2;
        std::unique_ptr<QThread> run = startRun(addresses(5), options, transfers);
        QTRY_COMPARE(transfers.inFlightNow(), 1);
        transfers.release();
        QTRY_COMPARE(transfers.startedAddresses().size(), 2);
        transfers.release();
        QVERIFY(run->wait(30000));

        QCOMPARE(transfers.most(), 1);
        QCOMPARE(transfers.startedAddresses(), addresses(2));
        QCOMPARE(resultsOf(job->resultRows()),
                 (QStringList {"Successful", "Failure", "Held", "Held", "Held"}));
        QCOMPARE(job->failList(), addresses(5).mid(1));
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

        // The header, then one line per device ended.
        QCOMPARE(linesSeen, (QList<int> {1, 2, 3}));
        const QStringList lines = journalLines();
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.at(0), QStringLiteral("number,time,address,result"));
        const QList<QStringList> rows = job->resultRows();
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(lines.at(i + 1), rows.at(i).join(QLatin1Char(',')));
        QStringList failed;
        QVERIFY(RunJournal::failedAddresses(journalPath, &failed));
        QCOMPARE(failed, QStringList {addresses(3).at(1)});
    }

    // A break starts no further device and records the ones in flight.
    void breakEndsTheRunAfterTheDevicesInFlight()
    {
        HeldTransfers transfers;
        RunOptions options = withoutPause(2);
        std::unique_ptr<QThread> run = startRun(addresses(6), options, transfers);
        QTRY_COMPARE(transfers.inFlightNow(), 2);
        engine->requestBreak();
        transfers.releaseEverything();
        QVERIFY(run->wait(30000));
        QCOMPARE(job->doneCount(), 2);
        QCOMPARE(transfers.startedAddresses().size(), 2);
        QVERIFY(!job->isRunning());
    }

private:
    std::unique_ptr<QThread> startRun(
        const QStringList &list, const RunOptions &options, HeldTransfers &transfers,
        RunEngine::Probe probe = [](const QString &) { return true; })
    {
        engine = std::make_unique<RunEngine>(job);
        engine->setProbe(probe);
        engine->setJournal(journal);
        const auto package = PackageImage::fromBytes("firmware", QStringLiteral("fw.bin"));
        std::unique_ptr<QThread> thread(QThread::create([this, list, options, package, &transfers] {
            engine->run(list, package, options,
                        [&transfers](const std::shared_ptr<const PackageImage> &, const QString &address,
                                     int slot) { return transfers.transfer(address, slot); });
        }));
        thread->start();
        return thread;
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
