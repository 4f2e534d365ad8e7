/*
 * Starts the simulator as a separate process and checks from outside what a client sees of its
 * devices: ping, a TCP connect and an SNMP read. The reboot tests poll the simulator's timestamped
 * output for a device's away and back lines, and call observe at those moments to sample the
 * network. Other tests read the kernel's routes, where a device that is away shows up as
 * unreachable. initTestCase must run first, as it fills the temporary directory and the package
 * that later tests share. Each test function starts its own simulator.
 */
#include "batchprocess.h"
#include "devsimprocess.h"
#include "samplepackage.h"
#include "snmpprobe.h"
#include "testdirs.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// snmpAnswers also searches the simulator's output for this text and sends its first four letters
// as a wrong community, so keep it longer than that and unlike anything the simulator prints.
const QString Community = QStringLiteral("devsim-reboot");
const QString User = QStringLiteral("admin");
const QString Password = QStringLiteral("tamsk");
const QString SysDescr = QStringLiteral("1.3.6.1.2.1.1.1.0");
const QString SoftwareRev = QStringLiteral("1.3.6.1.2.1.47.1.1.1.1.10.1");
// A device of every simulator that is never upgraded: it must stay present.
const QString Bystander = QStringLiteral("127.0.11.99");
constexpr quint16 DevicePort = 30966;
// The reboots of this test: short, yet long enough to look at a device while it is away.
const QString RebootSeconds = QStringLiteral("0.8");
// RebootSeconds in milliseconds: 0.8 s is 800 ms. Change both together, because upgradeReboots
// compares the time a device was away with this value.
constexpr int RebootMs = 800;
constexpr int ProbeTimeoutMs = 5000;
constexpr int EventTimeoutMs = 15000;
constexpr int RunTimeoutMs = 120000;

// Refused means that the address is reachable but nothing listens on the port. Unreachable stands
// for every other failure, a timeout included.
enum class Tcp { Accepted, Refused, Unreachable };

struct SnmpAnswer
{
    // Set only when snmpget exits with 0, which it also does for an object the agent does not
    // have. False therefore means that no usable reply came at all.
    bool answered = false;
    QString value;
};

// What a client on the network sees of an address.
struct Presence
{
    bool ping = false;
    Tcp tcp = Tcp::Unreachable;
    SnmpAnswer snmp;
};

// Sends one echo request and waits up to a second for the reply; ping exits with 0 only when one
// came. The kernel answers for loopback addresses, so this tests the route to the address and not
// whether the simulator is running.
bool answersPing(const QString &address)
{
    QProcess ping;
    ping.start(QStringLiteral("ping"), {"-n", "-c1", "-W1", address});
    return ping.waitForFinished(ProbeTimeoutMs) && ping.exitStatus() == QProcess::NormalExit
           && ping.exitCode() == 0;
}

// As a tool that watches a device come back: connect and close at once, sending nothing.
Tcp connectTcp(const QString &address)
{
    QTcpSocket socket;
    socket.connectToHost(address, DevicePort);
    if (socket.waitForConnected(ProbeTimeoutMs)) {
        socket.disconnectFromHost();
        return Tcp::Accepted;
    }
    return socket.error() == QAbstractSocket::ConnectionRefusedError ? Tcp::Refused : Tcp::Unreachable;
}

QString routeTable()
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), {"route", "show", "table", "local"});
    ip.waitForFinished(ProbeTimeoutMs);
    return QString::fromUtf8(ip.readAllStandardOutput());
}

// "@1797523144248 127.0.11.1 away" -> 1797523144248; -1 when there is no such line.
qint64 eventTime(const QString &output, const QString &event)
{
    // In multiline mode ^ and $ match at every line, so the event has to fill the line after its
    // timestamp: "back version 2.0" does not match a line ending in "2.0.1". Escaping keeps the
    // dots of addresses and versions literal.
    const QRegularExpression line(QStringLiteral("^@(\\d+) %1$").arg(QRegularExpression::escape(event)),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(output);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

} // namespace

// pellmore-devsim's devices after an upgrade: they go away as a network sees
// it (ping, TCP and SNMP unanswered), come back on their new version, or as a
// reboot fault says; and their SNMP agents answer the firmware version.
class TestDevsimReboot final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // snmpGet points snmpget's configuration path and persistent directory here, in place of
        // the machine's own.
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("snmp")));
        package = SamplePackage::make(dir.path(), QStringLiteral("pdu-fw"), SamplePackage::firmware(20000));
        // A failure or a skip in initTestCase keeps QtTest from running any of the test functions,
        // so none of them has to check the package again.
        QVERIFY2(package.error.isEmpty(), qPrintable(package.error));
        if (!package.trusted)
            QSKIP("the build trusts another key than the development one");
    }

    // Each row has an address of its own, which also names its root directory. Rows without
    // version options expect the simulator's defaults, 1.0 before the upgrade and 2.0 after it.
    void upgradeReboots_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<bool>("tftp");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after"); // empty: never back
        QTest::addColumn<bool>("leavesLater");

        QTest::newRow("TCP device, back on its new version")
            << "127.0.11.1" << false << QStringList() << "1.0"
            << "2.0" << false;
        QTest::newRow("TFTP device, versions given")
            << "127.0.11.2" << true << QStringList {"--version", "5.0.1", "--new-version", "5.1.0"} << "5.0.1"
            << "5.1.0" << false;
        QTest::newRow("image rejected: back on the old version")
            << "127.0.11.3" << false << QStringList {"--reboot-fault", "old-version"} << "1.0"
            << "1.0" << false;
        // The part after @ limits a fault to one address. The empty version makes upgradeReboots
        // take its early return, after checking that the device stays away.
        QTest::newRow("never back") << "127.0.11.4" << false
                                    << QStringList {"--reboot-fault", "never-back@127.0.11.4"} << "1.0"
                                    << QString() << false;
        // The fault names the bystander, which is never upgraded, so the device itself must return
        // on 2.0 as if no fault had been given.
        QTest::newRow("a fault for another device does not apply")
            << "127.0.11.5" << false << QStringList {"--reboot-fault", "never-back@" + Bystander} << "1.0"
            << "2.0" << false;
        // The 1.5 seconds leave room to look at the device between the end of the upgrade and its
        // going away.
        QTest::newRow("goes away only a while after the upgrade")
            << "127.0.11.6" << false << QStringList {"--reboot-fault", "away-after:1.5"} << "1.0"
            << "2.0" << true;
        QTest::newRow("TFTP device, never back")
            << "127.0.11.7" << true << QStringList {"--reboot-fault", "never-back"} << "1.0" << QString()
            << false;
    }

    // Upgraded by pellmore-batch, the device goes away, for real: ping, TCP
    // and SNMP go unanswered while the device beside it stays. Back, it
    // answers all three again, on the version the row expects.
    void upgradeReboots()
    {
        QFETCH(QString, device);
        QFETCH(bool, tftp);
        QFETCH(QStringList, options);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(bool, leavesLater);

        const QString root = dir.filePath(QStringLiteral("root-") + device);
        QVERIFY(QDir().mkpath(root));
        DevSimProcess simulator;
        // The bystander is a TCP device in the TFTP rows too, because the check beside the absent
        // device expects its port to accept.
        const QStringList devices = tftp ? QStringList {"--tftp", device, "--root", root, "--tcp", Bystander}
                                         : QStringList {"--tcp", device + "," + Bystander};
        QVERIFY(simulator.start(
            devices + QStringList {"--snmp-community", Community, "--reboot", RebootSeconds, "--timestamps"}
            + options));
        // Shows that the device was up and on its old version first, so that its later silence can
        // be put down to the reboot.
        QCOMPARE(snmpGet(device, SoftwareRev).value, before);
        QVERIFY(answersPing(device));

        const BatchProcess::Finished run
            = runBatch(tftp ? QStringList {"--ip", device, "--type", "ip-pdu", "--package", package.path}
                            : QStringList {"--ip", device, "--type", "upgrade-safely", "--user", User,
                                           "--package", package.path});
        // The upgrade counts as done before the reboot, so the batch run ends with 0 even in the
        // rows where the image is rejected or the device never returns.
        QVERIFY2(run.status == 0, qPrintable(run.out + run.err + simulator.output()));
        const QString away = device + QStringLiteral(" away");
        if (leavesLater) {
            // Until it goes, it still runs, and reports, the image it had.
            QCOMPARE(snmpGet(device, SoftwareRev).value, before);
            QVERIFY(answersPing(device));
            QVERIFY2(eventTime(simulator.output(), away) < 0, qPrintable(simulator.output()));
        }

        // The network is looked at only once the away line is there, and then at once: the device
        // is gone for about 800 ms, and a later look could find it back.
        QTRY_VERIFY_WITH_TIMEOUT(eventTime(simulator.output(), away) > 0, EventTimeoutMs);
        const Presence gone = observe(device);
        QVERIFY(!gone.ping);
        QCOMPARE(gone.tcp, Tcp::Unreachable);
        QVERIFY(!gone.snmp.answered);
        const Presence beside = observe(Bystander);
        QVERIFY(beside.ping);
        QCOMPARE(beside.tcp, Tcp::Accepted);
        // The version option holds for all devices of a simulator, so the bystander reports the
        // row's old version as well, 5.0.1 in the second row.
        QCOMPARE(beside.snmp.value, before);

        const QString back = device + QStringLiteral(" back version ") + after;
        // Polls for 3 * 800 = 2400 ms and fails as soon as one ping is answered. After that, SNMP
        // must still be silent and no back line of any version may have been printed.
        if (after.isEmpty()) {
            // Well past the time a reboot takes, it is still away.
            QVERIFY(!QTest::qWaitFor([&] { return answersPing(device); }, 3 * RebootMs));
            QVERIFY(!snmpGet(device, SoftwareRev).answered);
            QVERIFY2(!simulator.output().contains(device + QStringLiteral(" back")),
                     qPrintable(simulator.output()));
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(eventTime(simulator.output(), back) > 0, EventTimeoutMs);
        // Both times come from the simulator's own lines, so the delay of polling does not count:
        // away at @1000 requires back at @1800 or later.
        QVERIFY(eventTime(simulator.output(), back) - eventTime(simulator.output(), away) >= RebootMs);
        const Presence present = observe(device);
        QVERIFY(present.ping);
        // Nothing listens on the TCP port of a TFTP device. A refused connection there shows that
        // the address can be reached again, whereas while away it was unreachable.
        QCOMPARE(present.tcp, tftp ? Tcp::Refused : Tcp::Accepted);
        QCOMPARE(present.snmp.value, after);
        QCOMPARE(snmpGet(device, SysDescr).value,
                 QStringLiteral("Pellmore simulated PDU, firmware ") + after);
    }

    // A device away from the start, for a tool's retries, is there later on its version.
    void startAway()
    {
        const QString device = QStringLiteral("127.0.11.20");
        DevSimProcess simulator;
        QVERIFY(simulator.start({"--tcp", device + "," + Bystander, "--snmp-community", Community,
                                 "--reboot-fault", "start-away:" + RebootSeconds + "@" + device,
                                 "--timestamps"}));
        // No upgrade takes place here: the fault alone keeps the device away for the first 0.8
        // seconds. The bystander answers meanwhile because the fault names only the device.
        const Presence first = observe(device);
        QVERIFY(!first.ping);
        QCOMPARE(first.tcp, Tcp::Unreachable);
        QVERIFY(!first.snmp.answered);
        QVERIFY(answersPing(Bystander));

        QTRY_VERIFY_WITH_TIMEOUT(eventTime(simulator.output(), device + " back version 1.0") > 0,
                                 EventTimeoutMs);
        const Presence later = observe(device);
        QVERIFY(later.ping);
        QCOMPARE(later.tcp, Tcp::Accepted);
        QCOMPARE(later.snmp.value, QStringLiteral("1.0"));
        // The simulator is still running, so the route must have been removed by the device's
        // return and not by the cleanup at exit.
        QVERIFY(!routeTable().contains(QStringLiteral("unreachable")));
    }

    void snmpAnswers_data()
    {
        QTest::addColumn<bool>("tftp");
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("community");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("value");

        const QString description = QStringLiteral("Pellmore simulated PDU, firmware 3.4");
        // What snmpget prints for a noSuchObject reply. It exits with 0 then, so these rows expect
        // an answer, unlike those with a wrong community, which expect silence.
        const QString noSuchObject = QStringLiteral("No Such Object available on this agent at this OID");
        QTest::newRow("sysDescr.0") << false << SysDescr << Community << true << description;
        QTest::newRow("entPhysicalSoftwareRev.1") << false << SoftwareRev << Community << true << "3.4";
        QTest::newRow("sysName.0 is no object of it")
            << false << "1.3.6.1.2.1.1.5.0" << Community << true << noSuchObject;
        QTest::newRow("entPhysicalSoftwareRev.2 is no object of it")
            << false << "1.3.6.1.2.1.47.1.1.1.1.10.2" << Community << true << noSuchObject;
        QTest::newRow("wrong community") << false << SoftwareRev << "public" << false << QString();
        // Sends "devs", a true prefix of the community, which a comparison over the shorter length
        // would accept.
        QTest::newRow("community that only begins alike")
            << false << SoftwareRev << Community.left(4) << false << QString();
        QTest::newRow("TFTP device") << true << SysDescr << Community << true << description;
        QTest::newRow("TFTP device, wrong community") << true << SysDescr << "private" << false << QString();
    }

    // As read by Debian's snmpget: the objects of the device, noSuchObject for
    // others, and no answer at all to a wrong community.
    void snmpAnswers()
    {
        QFETCH(bool, tftp);
        QFETCH(QString, object);
        QFETCH(QString, community);
        QFETCH(bool, answered);
        QFETCH(QString, value);

        const QString device = QStringLiteral("127.0.11.30");
        DevSimProcess simulator;
        QVERIFY(simulator.start(
            (tftp ? QStringList {"--tftp", device, "--root", dir.path()} : QStringList {"--tcp", device})
            + QStringList {"--snmp-community", Community, "--version", "3.4"}));
        const SnmpAnswer answer = snmpGet(device, object, community);
        QCOMPARE(answer.answered, answered);
        QCOMPARE(answer.value, value);
        // Closing standard input ends the simulator. Its output is searched only after the exit,
        // so that lines printed while stopping are covered too.
        simulator.closeInput();
        QVERIFY(simulator.waitForExit(10000));
        QVERIFY2(!simulator.output().contains(Community), qPrintable(simulator.output()));
    }

    void routesGoAtExit_data()
    {
        QTest::addColumn<bool>("terminate");
        QTest::newRow("standard input closes") << false;
        QTest::newRow("SIGTERM") << true;
    }

    // Every route the simulator added goes with it.
    void routesGoAtExit()
    {
        QFETCH(bool, terminate);
        const QString device = QStringLiteral("127.0.11.40");
        DevSimProcess simulator;
        // Sixty seconds outlast the test, so the devices cannot come back by themselves and only
        // the cleanup at exit can remove the routes. Without an @ the fault applies to both
        // addresses.
        QVERIFY(simulator.start({"--tcp", device + ",127.0.11.41", "--reboot-fault", "start-away:60"}));
        QVERIFY(routeTable().contains(QStringLiteral("unreachable ") + device));
        QVERIFY(routeTable().contains(QStringLiteral("unreachable 127.0.11.41")));
        QVERIFY(!answersPing(device));
        if (terminate)
            simulator.terminate();
        else
            simulator.closeInput();
        QVERIFY(simulator.waitForExit(10000));
        // Zero is expected after SIGTERM too, so the simulator has to handle the signal and leave
        // in order; being killed by it would skip the cleanup.
        QCOMPARE(simulator.exitCode(), 0);
        QVERIFY2(!routeTable().contains(QStringLiteral("unreachable")), qPrintable(routeTable()));
        // The simulator is gone by now, yet the address answers: without the unreachable route,
        // the kernel replies for it as for any loopback address.
        QVERIFY(answersPing(device));
    }

    // Each message is only a part of what standard error must contain. The rows marked false run
    // without PELLMORE_NETNS, which is how the simulator is made to believe it is outside the
    // namespace.
    void refusesBadSettings_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("inNamespace");
        QTest::addColumn<QString>("message");

        const QStringList device {"--tcp", "127.0.11.50"};
        QTest::newRow("reboot outside tools/netns-run")
            << device + QStringList {"--reboot", "0.5"} << false << "only inside tools/netns-run";
        QTest::newRow("start-away outside tools/netns-run")
            << device + QStringList {"--reboot-fault", "start-away:1"} << false
            << "only inside tools/netns-run";
        QTest::newRow("reboot time not a number")
            << device + QStringList {"--reboot", "soon"} << true << "--reboot takes a number of seconds";
        QTest::newRow("reboot time of zero")
            << device + QStringList {"--reboot", "0"} << true << "--reboot takes a number of seconds";
        QTest::newRow("never-back without --reboot")
            << device + QStringList {"--reboot-fault", "never-back"} << true << "needs --reboot SECONDS";
        QTest::newRow("fault for a device not simulated")
            << device + QStringList {"--reboot", "0.5", "--reboot-fault", "old-version@127.0.11.51"} << true
            << "127.0.11.51 is not a simulated device";
        QTest::newRow("fault for no address")
            << device + QStringList {"--reboot", "0.5", "--reboot-fault", "never-back@pdu"} << true
            << "\"pdu\" is not an IPv4 address";
        QTest::newRow("unknown fault")
            << device + QStringList {"--reboot", "0.5", "--reboot-fault", "explode"} << true
            << "unknown reboot fault \"explode\"";
        QTest::newRow("away-after without its time")
            << device + QStringList {"--reboot", "0.5", "--reboot-fault", "away-after"} << true
            << "needs seconds after the colon";
        QTest::newRow("empty community") << device + QStringList {"--snmp-community", ""} << true
                                         << "--snmp-community takes 1 to 255 bytes";
    }

    // Refused before any device listens or any route changes.
    void refusesBadSettings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, inNamespace);
        QFETCH(QString, message);

        QProcess simulator;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The other rows keep the variable as inherited from the test's own environment, so the
        // test itself has to be started where it is set.
        if (!inNamespace)
            environment.remove(QStringLiteral("PELLMORE_NETNS"));
        simulator.setProcessEnvironment(environment);
        simulator.start(TestDirs::tool(QStringLiteral("pellmore-devsim")), arguments);
        // With its input closed, a simulator that wrongly accepted the settings would stop with 0
        // instead of running on, and the comparison with 2 would show it.
        simulator.closeWriteChannel();
        QVERIFY(simulator.waitForFinished(10000));
        QCOMPARE(simulator.exitCode(), 2);
        const QString err = QString::fromUtf8(simulator.readAllStandardError());
        QVERIFY2(err.contains(message), qPrintable(err));
        QVERIFY(!routeTable().contains(QStringLiteral("unreachable")));
    }

    // 1,000 devices in one process start, and each answers SNMP from its own address.
    void thousandAddressesAnswerSnmp()
    {
        QStringList addresses;
        for (int i = 0; i < 1000; ++i)
            addresses.append(QStringLiteral("127.0.%1.%2").arg(12 + i / 250).arg(1 + i % 250));
        DevSimProcess simulator;
        QVERIFY(simulator.start(
            {"--tcp", addresses.join(QLatin1Char(',')), "--snmp-community", Community, "--version", "7.7"}));
        // Returns as soon as the last address has answered; the two minutes are only the upper
        // limit.
        const QHash<QString, QString> answers
            = SnmpProbe::getText(addresses, Community.toUtf8(), SoftwareRev, RunTimeoutMs);
        QCOMPARE(answers.size(), addresses.size());
        // The count above finds missing addresses, while the set finds wrong versions: it shrinks
        // to the single element 7.7 only if all the values are equal.
        QCOMPARE(QSet<QString>(answers.cbegin(), answers.cend()), QSet<QString> {QStringLiteral("7.7")});
        QCOMPARE(snmpGet(addresses.last(), SysDescr).value,
                 QStringLiteral("Pellmore simulated PDU, firmware 7.7"));
    }

private:
    // The three probes run one after the other, so the result covers a span of time. Call it when
    // the device is expected to stay as it is for that long.
    Presence observe(const QString &address)
    {
        Presence presence;
        presence.ping = answersPing(address);
        presence.tcp = connectTcp(address);
        presence.snmp = snmpGet(address, SoftwareRev);
        return presence;
    }

    // Debian's snmpget, kept away from the machine's SNMP settings and files.
    SnmpAnswer snmpGet(const QString &address, const QString &object, const QString &community = Community)
    {
        QProcess snmpget;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SNMPCONFPATH"), dir.filePath(QStringLiteral("snmp")));
        environment.insert(QStringLiteral("SNMP_PERSISTENT_DIR"), dir.filePath(QStringLiteral("snmp")));
        snmpget.setProcessEnvironment(environment);
        // One try and one retry of half a second each put silence at about a second, well inside
        // ProbeTimeoutMs. The -Oqv option prints the value alone, without object name or type.
        snmpget.start(QStringLiteral("snmpget"),
                      {"-v2c", "-c", community, "-Oqv", "-t", "0.5", "-r", "1", address, object});
        SnmpAnswer answer;
        if (!snmpget.waitForFinished(ProbeTimeoutMs) || snmpget.exitStatus() != QProcess::NormalExit
            || snmpget.exitCode() != 0)
            return answer;
        answer.answered = true;
        answer.value = QString::fromUtf8(snmpget.readAllStandardOutput()).trimmed();
        // snmpget puts strings in quotation marks but not its noSuchObject text, so they are
        // removed only as a pair: five characters "3.4" become 3.4. The size check keeps a lone
        // mark from counting as both ends.
        if (answer.value.size() >= 2 && answer.value.startsWith(QLatin1Char('"'))
            && answer.value.endsWith(QLatin1Char('"')))
            answer.value = answer.value.mid(1, answer.value.size() - 2);
        return answer;
    }

    BatchProcess::Finished runBatch(const QStringList &arguments)
    {
        // The password travels in the environment and so stays out of the argument list. TFTP runs
        // get it as well, although they name no user.
        return BatchProcess::run(arguments, dir.path(), {{QStringLiteral("PELLMORE_PASSWORD"), Password}});
    }

    // Holds the package, the TFTP roots and snmpget's files, and is deleted with the test object.
    QTemporaryDir dir;
    SamplePackage package;
};

QTEST_GUILESS_MAIN(TestDevsimReboot)
#include "test_devsimreboot.moc"
