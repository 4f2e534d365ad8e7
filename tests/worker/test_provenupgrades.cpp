#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"
#include "core/transfer/snmpprofile.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>
#include <mutex>

namespace {

// Devices that reboot after their transfer, as the run engine sees them
// through its probes: gone for rebootMs, then back on the new version, unless
// a fault says otherwise. Times are the test's own clock, in milliseconds.
class RebootingFleet
{
public:
    enum class Fault { None, NeverBack, OldVersion, Unreachable, LoginRefused, SilentAfterBytes };

    int rebootMs = 150;
    QString oldVersion = QStringLiteral("FW 1.0");
    QString newVersion = QStringLiteral("FW 2.0");
    QHash<QString, Fault> faults;
    // Attempts that find the device unreachable before it answers.
    QHash<QString, int> unreachableAttempts;
    // The devices already on the new version.
    QSet<QString> current;
    // Version reads that fail for good (credentials refused).
    bool versionRefused = false;

    RebootingFleet() { clock.start(); }

    bool answersPing(const QString &address)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (pings[address]++ < unreachableAttempts.value(address))
            return false;
        return !isAway(address);
    }
    bool acceptsPort(const QString &address)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return !isAway(address);
    }
    VersionReading readVersion(const RunTarget &target)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        VersionReading reading;
        if (versionRefused) {
            reading.status = VersionReading::Status::Refused;
            reading.error = QStringLiteral("SNMP authentication failed");
        } else if (isAway(target.address)) {
            reading.error = QStringLiteral("no SNMP reply");
        } else {
            reading.status = VersionReading::Status::Read;
            reading.text = versionOf(target.address);
        }
        return reading;
    }
    bool transfer(RunEngine *engine, const RunTarget &target, int slot)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        transfers.append(target.address);
        startedAt.insert(target.address, clock.elapsed());
        switch (faults.value(target.address)) {
        case Fault::LoginRefused:
            engine->setSlotFailure(slot, OutcomeReason(OutcomeReason::Category::LoginRefused, "ERR"));
            return false;
        case Fault::SilentAfterBytes:
            engine->setSlotBytesSent(slot, 1024);
            engine->setSlotFailure(slot, OutcomeReason(OutcomeReason::Category::Silent, "no reply"));
            return false;
        default:
            break;
        }
        engine->setSlotBytesSent(slot, 4096);
        flashedAt.insert(target.address, clock.elapsed());
        return true;
    }
    QStringList transferred() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return transfers;
    }
    qint64 transferStart(const QString &address) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return startedAt.value(address, -1);
    }
    qint64 backAt(const QString &address) const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return flashedAt.contains(address) ? flashedAt.value(address) + rebootMs : -1;
    }

private:
    bool isAway(const QString &address) const
    {
        if (!flashedAt.contains(address))
            return false;
        if (faults.value(address) == Fault::NeverBack)
            return true;
        return clock.elapsed() < flashedAt.value(address) + rebootMs;
    }
    QString versionOf(const QString &address) const
    {
        if (current.contains(address))
            return newVersion;
        if (!flashedAt.contains(address) || faults.value(address) == Fault::OldVersion)
            return oldVersion;
        return newVersion;
    }

    mutable std::mutex mutex;
    QElapsedTimer clock;
    QHash<QString, qint64> flashedAt;
    QHash<QString, qint64> startedAt;
    QHash<QString, int> pings;
    QStringList transfers;
};

QList<RunTarget> devices(const QStringList &addresses, const QStringList &groups = QStringList())
{
    QList<RunTarget> targets
        = RunEngine::targetsOf(addresses, PackageImage::fromBytes("firmware", QStringLiteral("fw.bin")));
    for (int i = 0; i < targets.size(); ++i) {
        targets[i].devType = RunTarget::UpgradeSafely;
        targets[i].group = groups.value(i);
    }
    return targets;
}

// The targets read their version, expecting the text given.
void readVersions(QList<RunTarget> *targets, const QString &expected)
{
    const auto profile = std::make_shared<const SnmpProfile>();
    for (RunTarget &target : *targets) {
        target.versionOid = QStringLiteral("1.3.6.1.2.1.1.1.0");
        target.expectVersion = expected;
        target.snmp = profile;
    }
}

// Short limits: a device is looked at every 10 ms, counts as back 400 ms
// after a reboot it never seemed to make, and has 1.5 s to come back.
RunOptions verifying(int atOnce = 1)
{
    RunOptions options;
    options.atOnce = atOnce;
    options.pauseMs = 0;
    options.recordHeldInJob = true;
    options.proofInJob = true;
    options.verify = true;
    options.watchIntervalMs = 10;
    options.rebootGraceMs = 400;
    options.backWithinMs = 1500;
    return options;
}

} // namespace

Q_DECLARE_METATYPE(RebootingFleet::Fault)

class TestProvenUpgrades : public QObject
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
        journal->setTargetColumns(true);
        QVERIFY(journal->create(journalPath));
    }

    void canary_data()
    {
        QTest::addColumn<RebootingFleet::Fault>("fault");
        QTest::addColumn<QStringList>("results"); // in list order
        QTest::addColumn<QString>("reason"); // the canary's
        QTest::newRow("back on the new version")
            << RebootingFleet::Fault::None << QStringList {"Successful", "Successful", "Successful"}
            << QString();
        QTest::newRow("never back") << RebootingFleet::Fault::NeverBack
                                    << QStringList {"Failure", "Held", "Held"}
                                    << "not back: no answer to ping within 1 s of the transfer";
        QTest::newRow("back on the old version")
            << RebootingFleet::Fault::OldVersion << QStringList {"Failure", "Held", "Held"}
            << "wrong version: reads \"FW 1.0\", not \"FW 2.0\"";
    }

    // No device after the canary starts before the canary is back on the
    // version expected; one that is not holds the rest.
    void canary()
    {
        QFETCH(RebootingFleet::Fault, fault);
        QFETCH(QStringList, results);
        QFETCH(QString, reason);
        RebootingFleet fleet;
        const QStringList list {"127.0.5.1", "127.0.5.2", "127.0.5.3"};
        fleet.faults.insert(list.first(), fault);
        QList<RunTarget> targets = devices(list);
        readVersions(&targets, QStringLiteral("FW 2.0"));
        RunOptions options = verifying(3);
        options.canary = 1;
        run(targets, options, fleet);

        QCOMPARE(resultsInListOrder(list), results);
        QCOMPARE(reasonOf(list.first()), reason);
        if (fault != RebootingFleet::Fault::None) {
            QCOMPARE(fleet.transferred(), QStringList {list.first()});
            QCOMPARE(engine->holdCause(), RunEngine::Hold::Canary);
        } else {
            // The others started only once the canary was back.
            QVERIFY(fleet.transferStart(list.at(1)) >= fleet.backAt(list.first()));
            QCOMPARE(journalRowOf(list.first()).mid(11), (QStringList {"FW 1.0", "FW 2.0", "0"}));
        }
    }

    // The slot of a rebooting device takes the next device at once; the other
    // feed of its pair waits until it is back.
    void pairIsNeverDownTogether()
    {
        RebootingFleet fleet;
        fleet.rebootMs = 300;
        const QStringList list {"127.0.6.1", "127.0.6.2", "127.0.6.3"};
        const QList<RunTarget> targets = devices(list, {"rack1", "rack1", QString()});
        run(targets, verifying(1), fleet);

        QCOMPARE(fleet.transferred(), (QStringList {list.at(0), list.at(2), list.at(1)}));
        QVERIFY(fleet.transferStart(list.at(2)) < fleet.backAt(list.at(0)));
        QVERIFY(fleet.transferStart(list.at(1)) >= fleet.backAt(list.at(0)));
        QCOMPARE(resultsInListOrder(list), repeated("Successful", 3));
        // Whole seconds: each was back well within the first.
        QCOMPARE(journalRowOf(list.at(1)).value(13), QStringLiteral("0"));
        // The throughput is the transfer's, not slowed down by the reboot:
        // 4096 bytes in far less than the 300 ms away.
        QVERIFY(journalRowOf(list.at(1)).value(9).toLongLong() > 4096 * 1000 / 300);
    }

    void current_data()
    {
        QTest::addColumn<bool>("alreadyNew");
        QTest::addColumn<bool>("force");
        QTest::addColumn<bool>("refused"); // the version cannot be read
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("versionBefore");
        QTest::addColumn<bool>("flashed");
        QTest::newRow("current") << true << false << false << "Current"
                                 << "FW 2.0" << false;
        QTest::newRow("current, forced") << true << true << false << "Successful"
                                         << "FW 2.0" << true;
        QTest::newRow("old") << false << false << false << "Successful"
                             << "FW 1.0" << true;
        QTest::newRow("unreadable") << false << false << true << "Failure"
                                    << "unknown" << true;
    }

    // A device already on the expected version is left alone; one whose
    // version cannot be read is upgraded all the same, and cannot then be
    // proven.
    void current()
    {
        QFETCH(bool, alreadyNew);
        QFETCH(bool, force);
        QFETCH(bool, refused);
        QFETCH(QString, result);
        QFETCH(QString, versionBefore);
        QFETCH(bool, flashed);
        RebootingFleet fleet;
        fleet.versionRefused = refused;
        const QString address = QStringLiteral("127.0.7.1");
        if (alreadyNew)
            fleet.current.insert(address);
        QList<RunTarget> targets = devices({address});
        readVersions(&targets, QStringLiteral("2.0"));
        RunOptions options = verifying();
        options.force = force;
        run(targets, options, fleet);

        QCOMPARE(resultsInListOrder({address}), QStringList {result});
        QCOMPARE(fleet.transferred().isEmpty(), !flashed);
        QCOMPARE(journalRowOf(address).value(11), versionBefore);
        QCOMPARE(job->okList().size(), result == QLatin1String("Failure") ? 0 : 1);
        if (refused)
            QCOMPARE(reasonOf(address),
                     QStringLiteral("not verified: version unread: SNMP authentication failed"));
    }

    void retries_data()
    {
        QTest::addColumn<RebootingFleet::Fault>("fault");
        QTest::addColumn<int>("unreachableAttempts");
        QTest::addColumn<QStringList>("journal"); // the device's results, attempt by attempt
        QTest::addColumn<QStringList>("attempts");
        QTest::newRow("unreachable once")
            << RebootingFleet::Fault::None << 1 << QStringList {"IP isn't existence", "Successful"}
            << QStringList {"1 of 3", "2 of 3"};
        QTest::newRow("never reachable")
            << RebootingFleet::Fault::None << 5 << repeated("IP isn't existence", 3)
            << QStringList {"1 of 3", "2 of 3", "3 of 3"};
        QTest::newRow("login refused")
            << RebootingFleet::Fault::LoginRefused << 0 << QStringList {"Failure"} << QStringList {"1 of 3"};
        QTest::newRow("silent after package bytes") << RebootingFleet::Fault::SilentAfterBytes << 0
                                                    << QStringList {"Failure"} << QStringList {"1 of 3"};
    }

    // Only a failure before the first package byte is tried again, behind
    // the devices not yet tried; each attempt is a journal line, and only the
    // last one is the device's outcome.
    void retries()
    {
        QFETCH(RebootingFleet::Fault, fault);
        QFETCH(int, unreachableAttempts);
        QFETCH(QStringList, journal);
        QFETCH(QStringList, attempts);
        RebootingFleet fleet;
        const QStringList list {"127.0.8.1", "127.0.8.2"};
        fleet.faults.insert(list.first(), fault);
        fleet.unreachableAttempts.insert(list.first(), unreachableAttempts);
        RunOptions options = verifying();
        options.verify = false;
        options.retries = 2;
        options.retryDelayMs = 20;
        run(devices(list), options, fleet);

        QStringList results;
        QStringList attemptTexts;
        for (const QStringList &row : journalOutcomes()) {
            if (row.value(2) == list.first()) {
                results.append(row.value(3));
                attemptTexts.append(row.value(10));
            }
        }
        QCOMPARE(results, journal);
        QCOMPARE(attemptTexts, attempts);
        // A retry goes behind the devices not yet tried.
        QStringList order;
        for (const QStringList &row : journalOutcomes())
            order.append(row.value(2));
        QCOMPARE(order.indexOf(list.first()), 0);
        QCOMPARE(order.indexOf(list.at(1)), 1);
        // One row each in the job record: the last attempt's.
        QCOMPARE(job->resultRows().size(), 2);
        QCOMPARE(resultsInListOrder({list.first()}), QStringList {journal.last()});
        RunJournal::Contents contents;
        QVERIFY(RunJournal::read(journalPath, &contents));
        QCOMPARE(RunJournal::notSuccessful(contents).contains(list.first()),
                 journal.last() != QLatin1String("Successful"));
    }

    // The first break lets the watch go on; the second ends it, and the
    // device sent its package is no success.
    void secondBreakEndsTheWatch()
    {
        RebootingFleet fleet;
        const QString address = QStringLiteral("127.0.9.1");
        fleet.faults.insert(address, RebootingFleet::Fault::NeverBack);
        RunOptions options = verifying();
        options.backWithinMs = 60 * 1000;
        // The second device of the pair waits for the first one.
        std::unique_ptr<QThread> thread
            = start(devices({address, QStringLiteral("127.0.9.2")}, {"rack", "rack"}), options, fleet);
        QTRY_COMPARE(fleet.transferred().size(), 1);
        engine->requestBreak();
        QVERIFY(!thread->wait(200));
        QCOMPARE(job->resultRows().size(), 0);
        engine->stopWatching();
        QVERIFY(thread->wait(10000));
        QCOMPARE(resultsInListOrder({address, QStringLiteral("127.0.9.2")}),
                 (QStringList {"Failure", "Held"}));
        QCOMPARE(reasonOf(address), QStringLiteral("not verified: interrupted"));
        QCOMPARE(fleet.transferred(), QStringList {address});
    }

    // What a run waits for, for the live line: a device due for its retry
    // with the time left, one being watched back with the time since its
    // transfer. Neither wait is waited out: the watch is stopped.
    void waitingNamesRetriesAndReboots()
    {
        RebootingFleet fleet;
        const QString away = QStringLiteral("127.0.9.5"), retried = QStringLiteral("127.0.9.6");
        fleet.faults.insert(away, RebootingFleet::Fault::NeverBack);
        fleet.unreachableAttempts.insert(retried, 1);
        RunOptions options = verifying();
        options.backWithinMs = 60 * 1000;
        options.retries = 1;
        options.retryDelayMs = 60 * 1000;
        std::unique_ptr<QThread> thread = start(devices({away, retried}), options, fleet);
        QTRY_COMPARE(engine->waiting().size(), 2);
        const QList<RunEngine::Waiting> waits = engine->waiting();
        for (const RunEngine::Waiting &wait : waits) {
            QCOMPARE(wait.address, wait.retry ? retried : away);
            if (wait.retry)
                QVERIFY2(wait.ms > 30 * 1000 && wait.ms <= options.retryDelayMs,
                         qPrintable(QString::number(wait.ms)));
            else
                QVERIFY2(wait.ms >= 0 && wait.ms < 30 * 1000, qPrintable(QString::number(wait.ms)));
        }
        QVERIFY(waits.first().retry != waits.last().retry);
        engine->stopWatching();
        QVERIFY(thread->wait(10000));
        QVERIFY(engine->waiting().isEmpty());
    }

private:
    static QStringList repeated(const QString &text, int count)
    {
        QStringList list;
        for (int i = 0; i < count; ++i)
            list.append(text);
        return list;
    }

    std::unique_ptr<QThread> start(const QList<RunTarget> &targets, const RunOptions &options,
                                   RebootingFleet &fleet)
    {
        engine = std::make_unique<RunEngine>(job);
        engine->setProbe([&fleet](const QString &address) { return fleet.answersPing(address); });
        engine->setPortProbe([&fleet](const QString &address) { return fleet.acceptsPort(address); });
        engine->setVersionRead([&fleet](const RunTarget &target) { return fleet.readVersion(target); });
        engine->setJournal(journal);
        RunEngine *runEngine = engine.get();
        std::unique_ptr<QThread> thread(QThread::create([runEngine, targets, options, &fleet] {
            runEngine->run(targets, options, [runEngine, &fleet](const RunTarget &target, int slot) {
                return fleet.transfer(runEngine, target, slot);
            });
        }));
        thread->start();
        return thread;
    }

    void run(const QList<RunTarget> &targets, const RunOptions &options, RebootingFleet &fleet)
    {
        std::unique_ptr<QThread> thread = start(targets, options, fleet);
        QVERIFY(thread->wait(30000));
    }

    QStringList resultsInListOrder(const QStringList &list) const
    {
        QHash<QString, QString> resultOf;
        for (const QStringList &row : job->resultRows())
            resultOf.insert(row.value(2), row.value(3));
        QStringList results;
        for (const QString &address : list)
            results.append(resultOf.value(address));
        return results;
    }

    QString reasonOf(const QString &address) const
    {
        for (const QStringList &row : job->resultRows()) {
            if (row.value(2) == address)
                return row.value(4);
        }
        return QString();
    }

    QList<QStringList> journalOutcomes() const
    {
        QFile file(journalPath);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QList<QStringList> outcomes;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray &line : lines.mid(1)) {
            QStringList fields;
            if (!line.isEmpty() && RunJournal::parseCsvLine(line, &fields)
                && fields.value(3) != QLatin1String("Planned"))
                outcomes.append(fields);
        }
        return outcomes;
    }

    QStringList journalRowOf(const QString &address) const
    {
        QStringList last;
        for (const QStringList &row : journalOutcomes()) {
            if (row.value(2) == address)
                last = row;
        }
        return last;
    }

    JobState *job = nullptr;
    QTemporaryDir dir;
    QString journalPath;
    int journalCount = 0;
    std::shared_ptr<RunJournal> journal;
    std::unique_ptr<RunEngine> engine;
};

QTEST_GUILESS_MAIN(TestProvenUpgrades)
#include "test_provenupgrades.moc"
