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

#include <climits>
#include <memory>
#include <mutex>

namespace {

// Devices that reboot after their transfer, as the run engine sees them
// through its probes: gone for rebootMs, then back on the new version, unless
// a fault says otherwise. Times are the test's own clock, in milliseconds.
class RebootingFleet
{
public:
    enum class Fault {
        None,
        NeverBack,
        OldVersion,
        Unreachable,
        LoginRefused,
        SilentAfterBytes,
        LateReboot, // goes away only lateRebootMs after its transfer
        NoReboot, // never goes away, and keeps its old version
        UnseenReboot, // never stops answering, but is on the new version after rebootMs
    };

    int rebootMs = 150;
    int lateRebootMs = 600;
    // Once back, its agent answers "noSuchObject" this long.
    int refusedAfterBootMs = 0;
    QString oldVersion = QStringLiteral("FW 1.0");
    QString newVersion = QStringLiteral("FW 2.0");
    QHash<QString, Fault> faults;
    // Attempts that find the device unreachable before it answers.
    QHash<QString, int> unreachableAttempts;
    // The devices already on the new version.
    QSet<QString> current;
    // Devices that neither answer ping nor accept a connection until then
    // (milliseconds on the fleet's clock).
    QHash<QString, qint64> downUntilMs;
    // Version reads that fail for good (credentials refused).
    bool versionRefused = false;

    RebootingFleet() { clock.start(); }

    bool answersPing(const QString &address)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (pings[address]++ < unreachableAttempts.value(address))
            return false;
        return !isAway(address) && !isDown(address);
    }
    bool acceptsPort(const QString &address)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return !isAway(address) && !isDown(address);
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
        } else if (agentStarting(target.address)) {
            reading.status = VersionReading::Status::Refused;
            reading.error = QStringLiteral("noSuchObject");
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
        return flashedAt.contains(address) ? awayAt(address) + rebootMs : -1;
    }

    qint64 elapsed() const { return clock.elapsed(); }
    // The most devices flashed and not yet back at any moment.
    int mostAway() const
    {
        const std::lock_guard<std::mutex> lock(mutex);
        int most = 0;
        for (auto flashed = flashedAt.cbegin(); flashed != flashedAt.cend(); ++flashed) {
            int away = 0;
            for (auto other = flashedAt.cbegin(); other != flashedAt.cend(); ++other) {
                const qint64 back = faults.value(other.key()) == Fault::NeverBack ? LLONG_MAX
                                                                                   : other.value() + rebootMs;
                if (other.value() <= flashed.value() && flashed.value() < back)
                    ++away;
            }
            most = qMax(most, away);
        }
        return most;
    }

private:
    bool isDown(const QString &address) const
    {
        return clock.elapsed() < downUntilMs.value(address, -1);
    }
    qint64 awayAt(const QString &address) const
    {
        return flashedAt.value(address) + (faults.value(address) == Fault::LateReboot ? lateRebootMs : 0);
    }
    bool isAway(const QString &address) const
    {
        if (!flashedAt.contains(address))
            return false;
        switch (faults.value(address)) {
        case Fault::NeverBack:
            return true;
        case Fault::NoReboot:
        case Fault::UnseenReboot:
            return false;
        default:
            break;
        }
        const qint64 now = clock.elapsed();
        return now >= awayAt(address) && now < awayAt(address) + rebootMs;
    }
    bool agentStarting(const QString &address) const
    {
        const qint64 back = awayAt(address) + rebootMs;
        return flashedAt.contains(address) && clock.elapsed() >= back
               && clock.elapsed() < back + refusedAfterBootMs;
    }
    QString versionOf(const QString &address) const
    {
        if (current.contains(address))
            return newVersion;
        const Fault fault = faults.value(address);
        if (!flashedAt.contains(address) || fault == Fault::OldVersion || fault == Fault::NoReboot
            || clock.elapsed() < awayAt(address) + rebootMs)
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
        // A version that cannot be read now could not prove the upgrade
        // later either: the device is left alone, unless forced.
        QTest::newRow("unreadable") << false << false << true << "Failure"
                                    << "unknown" << false;
        QTest::newRow("unreadable, forced") << false << true << true << "Failure"
                                            << "unknown" << true;
    }

    // A device already on the expected version is left alone, and so is one
    // whose version cannot be read; forced, it is upgraded and cannot then
    // be proven.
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
                     flashed ? QStringLiteral("not verified: version unread within 1 s: SNMP authentication failed")
                             : QStringLiteral("version unread: SNMP authentication failed; not flashed, as "
                                              "it could not be proven"));
    }

    // A firmware that kills every device reaches no more devices than the
    // failure limit: a device flashed and not yet back counts as lost.
    void killerFirmwareReachesOnlyTheLimit()
    {
        RebootingFleet fleet;
        QStringList list;
        for (int i = 1; i <= 8; ++i) {
            list.append(QStringLiteral("127.0.11.%1").arg(i));
            fleet.faults.insert(list.last(), RebootingFleet::Fault::NeverBack);
        }
        RunOptions options = verifying(2);
        options.backWithinMs = 300;
        QVERIFY(options.setFailureLimit(QStringLiteral("1")));
        run(devices(list), options, fleet);

        QCOMPARE(fleet.transferred(), QStringList {list.first()});
        QCOMPARE(resultsInListOrder(list), QStringList {"Failure"} + repeated("Held", 7));
        QCOMPARE(reasonOf(list.last()), QStringLiteral("held: the failure limit was reached"));
        QCOMPARE(engine->holdCause(), RunEngine::Hold::FailureLimit);
    }

    // With a limit of two, two devices are rebooting side by side at most,
    // whatever atOnce says, and a healthy fleet still goes through.
    void devicesInDoubtNeverExceedTheLimit()
    {
        RebootingFleet fleet;
        fleet.rebootMs = 100;
        QStringList list;
        for (int i = 1; i <= 6; ++i)
            list.append(QStringLiteral("127.0.12.%1").arg(i));
        RunOptions options = verifying(4);
        QVERIFY(options.setFailureLimit(QStringLiteral("2")));
        run(devices(list), options, fleet);

        QCOMPARE(resultsInListOrder(list), repeated("Successful", 6));
        QCOMPARE(fleet.mostAway(), 2);
    }

    void failureShare_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("flashed"); // before the limit held the rest
        QTest::newRow("8 failing alone") << 0 << 5;
        QTest::newRow("12 current before 8 failing") << 12 << 5;
    }

    // A share is of the devices flashed: devices found current change nothing.
    void failureShare()
    {
        QFETCH(int, current);
        QFETCH(int, flashed);
        RebootingFleet fleet;
        QStringList list;
        for (int i = 1; i <= current + 8; ++i) {
            list.append(QStringLiteral("127.0.13.%1").arg(i));
            if (i <= current)
                fleet.current.insert(list.last());
            else
                fleet.faults.insert(list.last(), RebootingFleet::Fault::SilentAfterBytes);
        }
        QList<RunTarget> targets = devices(list);
        readVersions(&targets, QStringLiteral("FW 2.0"));
        RunOptions options = verifying();
        options.verify = false;
        QVERIFY(options.setFailureLimit(QStringLiteral("50%")));
        run(targets, options, fleet);

        QCOMPARE(fleet.transferred().size(), flashed);
        QCOMPARE(engine->holdCause(), RunEngine::Hold::FailureLimit);
    }

    // The same run again on a fleet that is current: no canary, no pause, no
    // device held, nothing sent.
    void rerunOnACurrentFleetDoesNothing()
    {
        RebootingFleet fleet;
        QStringList list;
        for (int i = 1; i <= 6; ++i) {
            list.append(QStringLiteral("127.0.14.%1").arg(i));
            fleet.current.insert(list.last());
        }
        QList<RunTarget> targets = devices(list);
        readVersions(&targets, QStringLiteral("FW 2.0"));
        RunOptions options = verifying(2);
        options.canary = 1;
        // A pause after any device would outlast the wait for the run.
        options.pauseMs = 60 * 1000;
        run(targets, options, fleet);

        QCOMPARE(resultsInListOrder(list), repeated("Current", 6));
        QVERIFY(fleet.transferred().isEmpty());
        QCOMPARE(engine->holdCause(), RunEngine::Hold::None);
    }

    void canaryRolePassesOn_data()
    {
        QTest::addColumn<QString>("firstDevice");
        QTest::addColumn<QString>("firstResult");
        QTest::newRow("current") << "current" << "Current";
        QTest::newRow("unreachable") << "unreachable" << "IP isn't existence";
        QTest::newRow("login refused") << "refused" << "Failure";
    }

    // A first device that took no package proves nothing about it: the next
    // device is the canary, and the others wait for that one.
    void canaryRolePassesOn()
    {
        QFETCH(QString, firstDevice);
        QFETCH(QString, firstResult);
        RebootingFleet fleet;
        const QStringList list {"127.0.15.1", "127.0.15.2", "127.0.15.3", "127.0.15.4"};
        if (firstDevice == QLatin1String("current"))
            fleet.current.insert(list.first());
        else if (firstDevice == QLatin1String("unreachable"))
            fleet.unreachableAttempts.insert(list.first(), 100);
        else
            fleet.faults.insert(list.first(), RebootingFleet::Fault::LoginRefused);
        QList<RunTarget> targets = devices(list);
        readVersions(&targets, QStringLiteral("FW 2.0"));
        RunOptions options = verifying(3);
        options.canary = 1;
        run(targets, options, fleet);

        QCOMPARE(resultsInListOrder(list), QStringList {firstResult} + repeated("Successful", 3));
        QCOMPARE(engine->holdCause(), RunEngine::Hold::None);
        // The second device was the canary: the others started once it was back.
        QVERIFY(fleet.transferStart(list.at(2)) >= fleet.backAt(list.at(1)));
        QVERIFY(fleet.transferStart(list.at(3)) >= fleet.backAt(list.at(1)));
    }

    // Before a device of a group is flashed, every other device of its group
    // answers: one that is down is waited for, within back-within.
    void partnerDownHoldsTheNextDevice()
    {
        RebootingFleet fleet;
        const QStringList list {"127.0.16.1", "127.0.16.2"};
        fleet.downUntilMs.insert(list.at(1), 300);
        run(devices(list, {"rack", "rack"}), verifying(), fleet);

        QCOMPARE(resultsInListOrder(list), repeated("Successful", 2));
        QVERIFY(fleet.transferStart(list.at(0)) >= 300);
    }

    void partnerThatNeverAnswersHoldsItsGroup()
    {
        RebootingFleet fleet;
        const QStringList list {"127.0.17.1", "127.0.17.2", "127.0.17.3"};
        fleet.downUntilMs.insert(list.at(1), LLONG_MAX);
        RunOptions options = verifying();
        options.backWithinMs = 300;
        run(devices(list, {"rack", "rack", QString()}), options, fleet);

        QCOMPARE(fleet.transferred(), QStringList {list.at(2)});
        QCOMPARE(resultsInListOrder(list), (QStringList {"Held", "Held", "Successful"}));
        QCOMPARE(reasonOf(list.at(0)), QStringLiteral("held: 127.0.17.2 of group rack did not answer"));
        QCOMPARE(reasonOf(list.at(1)), reasonOf(list.at(0)));
        QCOMPARE(journalRowOf(list.at(0)).value(3), QStringLiteral("Held"));
    }

    void wholeVersions_data()
    {
        QTest::addColumn<QString>("oldVersion");
        QTest::addColumn<QString>("newVersion");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("reason");
        // Expected: "2.4.1".
        QTest::newRow("on a longer major, flashed") << "12.4.1"
                                                    << "PDU fw 2.4.1"
                                                    << "Successful" << QString();
        QTest::newRow("back on a longer patch") << "2.4.0"
                                                << "2.4.10"
                                                << "Failure"
                                                << "wrong version: reads \"2.4.10\", not \"2.4.1\"";
        QTest::newRow("back on a release candidate") << "2.4.0"
                                                     << "2.4.1-rc1"
                                                     << "Failure"
                                                     << "wrong version: reads \"2.4.1-rc1\", not \"2.4.1\"";
        QTest::newRow("back with a build number") << "2.4.0"
                                                  << "v2.4.1 (build 7)"
                                                  << "Successful" << QString();
    }

    // The expected version is matched as a whole version before the transfer
    // ("Current") and once the device is back.
    void wholeVersions()
    {
        QFETCH(QString, oldVersion);
        QFETCH(QString, newVersion);
        QFETCH(QString, result);
        QFETCH(QString, reason);
        RebootingFleet fleet;
        fleet.oldVersion = oldVersion;
        fleet.newVersion = newVersion;
        const QString address = QStringLiteral("127.0.10.1");
        QList<RunTarget> targets = devices({address});
        readVersions(&targets, QStringLiteral("2.4.1"));
        run(targets, verifying(), fleet);

        QCOMPARE(fleet.transferred(), QStringList {address});
        QCOMPARE(resultsInListOrder({address}), QStringList {result});
        QCOMPARE(reasonOf(address), reason);
        QCOMPARE(journalRowOf(address).mid(11, 2), (QStringList {oldVersion, newVersion}));
    }

    void unchangedVersion_data()
    {
        QTest::addColumn<RebootingFleet::Fault>("fault");
        QTest::addColumn<bool>("force");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("reason");
        QTest::newRow("unchanged") << RebootingFleet::Fault::OldVersion << false << "Failure"
                                   << "wrong version: unchanged, still reads \"FW 1.0\"";
        QTest::newRow("unchanged, forced")
            << RebootingFleet::Fault::OldVersion << true << "Successful" << QString();
        QTest::newRow("changed") << RebootingFleet::Fault::None << false << "Successful" << QString();
    }

    // Without an expected version, a device back on the version it had before
    // did not take its new firmware.
    void unchangedVersion()
    {
        QFETCH(RebootingFleet::Fault, fault);
        QFETCH(bool, force);
        QFETCH(QString, result);
        QFETCH(QString, reason);
        RebootingFleet fleet;
        const QString address = QStringLiteral("127.0.11.1");
        fleet.faults.insert(address, fault);
        QList<RunTarget> targets = devices({address});
        readVersions(&targets, QString());
        RunOptions options = verifying();
        options.force = force;
        run(targets, options, fleet);

        QCOMPARE(resultsInListOrder({address}), QStringList {result});
        QCOMPARE(reasonOf(address), reason);
        QCOMPARE(journalRowOf(address).value(11), QStringLiteral("FW 1.0"));
    }

    void readErrorsAfterBoot_data()
    {
        QTest::addColumn<int>("refusedMs");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("versionAfter");
        QTest::newRow("for a while") << 300 << "Successful" << QString() << "FW 2.0";
        QTest::newRow("until the end")
            << 5000 << "Failure"
            << "not verified: version unread within 1 s: noSuchObject" << QString();
    }

    // An agent that is still starting ("noSuchObject") is asked again until the
    // version is read; only its last error is the reason.
    void readErrorsAfterBoot()
    {
        QFETCH(int, refusedMs);
        QFETCH(QString, result);
        QFETCH(QString, reason);
        QFETCH(QString, versionAfter);
        RebootingFleet fleet;
        fleet.refusedAfterBootMs = refusedMs;
        const QString address = QStringLiteral("127.0.12.1");
        QList<RunTarget> targets = devices({address});
        readVersions(&targets, QStringLiteral("FW 2.0"));
        run(targets, verifying(), fleet);

        QCOMPARE(resultsInListOrder({address}), QStringList {result});
        QCOMPARE(reasonOf(address), reason);
        QCOMPARE(journalRowOf(address).value(12), versionAfter);
    }

    void groupSeenBack_data()
    {
        QTest::addColumn<RebootingFleet::Fault>("fault");
        QTest::addColumn<bool>("readsVersion"); // without an expected version
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<QString>("reason"); // the first device's
        QTest::newRow("reboots after the grace") << RebootingFleet::Fault::LateReboot << false
                                                 << QStringList {"Successful", "Successful"} << QString();
        QTest::newRow("never reboots") << RebootingFleet::Fault::NoReboot << false
                                       << QStringList {"Failure", "Held"} << "not back: no reboot seen";
        QTest::newRow("never reboots, its old version read")
            << RebootingFleet::Fault::NoReboot << true << QStringList {"Failure", "Held"}
            << "not back: no reboot seen";
        QTest::newRow("read on its new version, never gone")
            << RebootingFleet::Fault::UnseenReboot << true << QStringList {"Successful", "Successful"}
            << QString();
    }

    // The reboot grace never stands for the reboot of a device in a group: the
    // other feed of its rack starts only once it was seen back.
    void groupSeenBack()
    {
        QFETCH(RebootingFleet::Fault, fault);
        QFETCH(bool, readsVersion);
        QFETCH(QStringList, results);
        QFETCH(QString, reason);
        RebootingFleet fleet;
        // Long enough away that no look misses it on a busy machine.
        fleet.rebootMs = 300;
        const QStringList list {"127.0.13.1", "127.0.13.2"};
        fleet.faults.insert(list.first(), fault);
        QList<RunTarget> targets = devices(list, {"rack", "rack"});
        if (readsVersion)
            readVersions(&targets, QString());
        run(targets, verifying(), fleet);

        QCOMPARE(resultsInListOrder(list), results);
        QCOMPARE(reasonOf(list.first()), reason);
        if (results.last() == QLatin1String("Held"))
            QCOMPARE(fleet.transferred(), QStringList {list.first()});
        else
            QVERIFY(fleet.transferStart(list.at(1)) >= fleet.backAt(list.first()));
    }

    void reasonsSayWhatWasLooked_data()
    {
        QTest::addColumn<int>("devType");
        QTest::addColumn<bool>("ping");
        QTest::addColumn<RebootingFleet::Fault>("fault");
        QTest::addColumn<int>("rebootGraceMs");
        QTest::addColumn<QString>("reason");
        QTest::newRow("IP-PDU never gone, grace beyond the wait")
            << RunTarget::IpPdu << true << RebootingFleet::Fault::NoReboot << 2000
            << "not back: no reboot seen";
        QTest::newRow("UPGRADE SAFELY never back, no ping")
            << RunTarget::UpgradeSafely << false << RebootingFleet::Fault::NeverBack << 400
            << "not back: port 30966 did not accept within 1 s of the transfer";
        QTest::newRow("UPGRADE SAFELY never back, ping")
            << RunTarget::UpgradeSafely << true << RebootingFleet::Fault::NeverBack << 400
            << "not back: no answer to ping within 1 s of the transfer";
    }

    // A reason names only what was looked at: no port for a device without
    // one, no ping in a run that does not ping.
    void reasonsSayWhatWasLooked()
    {
        QFETCH(int, devType);
        QFETCH(bool, ping);
        QFETCH(RebootingFleet::Fault, fault);
        QFETCH(int, rebootGraceMs);
        QFETCH(QString, reason);
        RebootingFleet fleet;
        const QString address = QStringLiteral("127.0.14.1");
        fleet.faults.insert(address, fault);
        QList<RunTarget> targets = devices({address});
        targets.first().devType = devType;
        RunOptions options = verifying();
        options.ping = ping;
        options.rebootGraceMs = rebootGraceMs;
        run(targets, options, fleet);

        QCOMPARE(resultsInListOrder({address}), QStringList {"Failure"});
        QCOMPARE(reasonOf(address), reason);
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
