/*
 * Compares what SnmpReader returns (status, value, exact error text and time taken) with what a
 * real snmpd and fake UDP peers on other loopback addresses provoke. The fixture sets the
 * environment and the log handler first, then starts the agent, then makes the first read, since
 * that read starts the library inside this process. The tests after it share the one agent and add
 * their log lines to one list guarded by a mutex. The last test searches that list for secrets and
 * checks the files and the stderr output left behind, so a new test belongs above it.
 */
#include "core/transfer/snmpreader.h"
#include "snmpdprocess.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// Only to log through net-snmp itself, as the library does.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

// Lets the data tables carry these types: addColumn() and QFETCH need them known to Qt's metatype
// system.
Q_DECLARE_METATYPE(SnmpProfile)
Q_DECLARE_METATYPE(SnmpReader::Reply::Status)

namespace {

using Status = SnmpReader::Reply::Status;

const QString AgentAddress = QStringLiteral("127.0.16.1");
const QString JunkAddress = QStringLiteral("127.0.16.2");
const QString SilentAddress = QStringLiteral("127.0.16.3");
const quint16 SnmpPort = 161;

// Every secret differs from every other text of the test, so that none can
// turn up in an error or a log line unnoticed.
const QString Community = QStringLiteral("lab-community-Q7x");
const QString MonitorAuthKey = QStringLiteral("monitor-auth-K1x");
const QString MonitorPrivKey = QStringLiteral("monitor-priv-K2x");
const QString LegacyAuthKey = QStringLiteral("legacy-auth-K3x");
const QString LegacyPrivKey = QStringLiteral("legacy-priv-K4x");
// Long enough, at 13 characters, to pass the check for at least 8, so a read with it gets as far
// as the agent and fails there.
const QString WrongKey = QStringLiteral("wrong-key-K5x");
const QString WrongCommunity = QStringLiteral("wrong-community-K6x");
// Has to stand below the strings it copies, because objects of one source file are initialised in
// the order they are defined. A secret added above must be added here too, or secretIn() cannot
// find it.
const QStringList Secrets {Community,     MonitorAuthKey, MonitorPrivKey, LegacyAuthKey,
                           LegacyPrivKey, WrongKey,       WrongCommunity};

const QString SysDescrOid = QStringLiteral("1.3.6.1.2.1.1.1.0");
const QString SysDescr = QStringLiteral("Pellmore lab agent");
const QString UptimeOid = QStringLiteral("1.3.6.1.2.1.1.3.0");
// entPhysicalSoftwareRev.1 of the ENTITY-MIB, where many devices show their firmware.
const QString FirmwareOid = QStringLiteral("1.3.6.1.2.1.47.1.1.1.1.10.1");
const QString Firmware = QStringLiteral("PDU-FW 4.2.1 (build 77)");

// Values under net-snmp's experimental arc, given to snmpd as hex bytes.
struct LabValue
{
    const char *name;
    QByteArray bytes;
    QString text; // what a read gives
};
// Counts from 1, while labValues() counts from 0: its first entry is served at
// 1.3.6.1.4.1.8072.9999.1.1.0. agentConfig() and readsText_data() both add the one and have to
// agree.
QString labOid(int index)
{
    return QStringLiteral("1.3.6.1.4.1.8072.9999.1.%1.0").arg(index);
}
// The one table behind both sides of the test: agentConfig() serves the bytes and readsText_data()
// expects the text, so a new entry needs no other change.
const std::vector<LabValue> &labValues()
{
    // E9 at the end of a text and 85 on its own are not valid UTF-8, so they are expected as
    // Latin-1, whereas C3 A9 and E2 80 AE decode as UTF-8. The explicit length 7 keeps the two
    // NULs, at which the constructor would otherwise stop. In the last entry 255 letters leave no
    // room for the four characters of the escape \x01, so the value ends before it and shows no
    // half of it.
    static const std::vector<LabValue> values {
        {"Latin-1, not UTF-8", QByteArray("caf\xe9"), QStringLiteral("caf\u00e9")},
        {"UTF-8", QByteArray("caf\xc3\xa9"), QStringLiteral("caf\u00e9")},
        {"control characters escaped", QByteArray("4.2\n\x01\t"), QStringLiteral("4.2\\n\\x01\\t")},
        {"C1 control of Latin-1 escaped", QByteArray("4\x85"), QStringLiteral("4\\x85")},
        {"bidi override escaped", QByteArray("4.2\xe2\x80\xae"), QStringLiteral("4.2\\u202e")},
        {"trailing NULs dropped", QByteArray("4.2.1\0\0", 7), QStringLiteral("4.2.1")},
        {"cut at MaxValueChars", QByteArray(300, 'v'), QString(SnmpReader::MaxValueChars, QLatin1Char('v'))},
        {"an escape that does not fit is left out", QByteArray(255, 'a') + '\x01',
         QString(255, QLatin1Char('a'))},
    };
    return values;
}

// The users, protocols and keys here have to match monitor() and legacy(). The word priv on the
// rouser lines makes the agent demand encryption as well as authentication, and the community is
// accepted from loopback sources alone.
QByteArray agentConfig()
{
    QByteArray config = "rocommunity " + Community.toUtf8() + " 127.0.0.0/8\n" + "createUser monitor SHA-256 "
                        + MonitorAuthKey.toUtf8() + " AES " + MonitorPrivKey.toUtf8() + "\n"
                        + "createUser legacy SHA " + LegacyAuthKey.toUtf8() + " AES " + LegacyPrivKey.toUtf8()
                        + "\n" + "rouser monitor priv\nrouser legacy priv\n" + "sysDescr " + SysDescr.toUtf8()
                        + "\n" + "override " + FirmwareOid.toUtf8() + " octet_str \"" + Firmware.toUtf8()
                        + "\"\n";
    // Written as hex, so that newlines, NULs and bytes above 7F need no quoting in the
    // configuration: "caf" with a Latin-1 e acute becomes 0x636166e9.
    for (size_t i = 0; i < labValues().size(); ++i)
        config += "override " + labOid(int(i) + 1).toUtf8() + " octet_str 0x" + labValues()[i].bytes.toHex()
                  + "\n";
    return config;
}

// Leaves the version and the retries at the profile's defaults. The expected errors depend on one
// retry: "2 tries of 300 ms" is the first try and one more.
SnmpProfile v2c(const QString &community = Community)
{
    SnmpProfile profile;
    profile.community = community;
    profile.timeoutMs = 300;
    return profile;
}

// The authentication protocol is a parameter because the agent's two users differ in it; both
// encrypt with AES, so the privacy protocol stays at the profile's default.
SnmpProfile v3(const QString &user, SnmpProfile::Auth auth, const QString &authKey, const QString &privKey)
{
    SnmpProfile profile;
    profile.version = SnmpProfile::Version::V3;
    profile.user = user;
    profile.auth = auth;
    profile.authPassphrase = authKey;
    profile.privPassphrase = privKey;
    profile.timeoutMs = 300;
    return profile;
}

// The right credentials of the SHA-256 user. Tests that need a wrong key or user take this profile
// and change one field, so that the failure has a single cause.
SnmpProfile monitor()
{
    return v3(QStringLiteral("monitor"), SnmpProfile::Auth::Sha256, MonitorAuthKey, MonitorPrivKey);
}

SnmpProfile legacy()
{
    return v3(QStringLiteral("legacy"), SnmpProfile::Auth::Sha, LegacyAuthKey, LegacyPrivKey);
}

// The most a read may take: every try, and a little for the work around them.
int boundMs(const SnmpProfile &profile)
{
    // With one retry and 300 ms that is 2 * 300 + 400 = 1000 ms; a single try of 1000 ms gets 1400
    // ms.
    return (profile.retries + 1) * profile.timeoutMs + 400;
}

// Returns the first secret that text contains, or a null string. Callers test the result with
// isEmpty(), which works because no entry of Secrets is empty.
QString secretIn(const QString &text)
{
    for (const QString &secret : Secrets)
        if (text.contains(secret))
            return secret;
    return QString();
}

// Everything Qt logs while the test runs; the library's own lines among them.
// std::mutex, which ThreadSanitizer sees (make tsan).
std::mutex messagesLock;
// Guarded by messagesLock: reads run on several threads, and each of them may log.
QStringList messages;
// Qt calls this on whichever thread logs, so it must not rely on the test's own thread.
void keepMessage(QtMsgType, const QMessageLogContext &context, const QString &text)
{
    // Gives lines such as "pellmore.snmp net-snmp: ...", category first, which is the form
    // libraryKeepsToItself() looks for. The category pointer may be null, and then the line starts
    // with the space.
    const QString line
        = QString::fromLatin1(context.category ? context.category : "") + QLatin1Char(' ') + text;
    std::lock_guard<std::mutex> hold(messagesLock);
    messages << line;
    // Goes to stdout because stderr may be redirected at that moment, and whatever lands in that
    // file counts as output of the library.
    std::fprintf(stdout, "%s\n", qPrintable(line));
}

// A UDP peer on port 161 that counts what it hears and, if it answers,
// answers every datagram with three that are not SNMP replies.
class FakePeer final : public QObject
{
public:
    // The answers come from the event loop of the thread that made the peer. That thread therefore
    // must not block in a read of its own while it waits for the peer; the tests put such reads on
    // other threads.
    bool bind(const QString &address, bool answers)
    {
        answering = answers;
        connect(&socket, &QUdpSocket::readyRead, this, [this] { read(); });
        return socket.bind(QHostAddress(address), SnmpPort);
    }
    // Datagrams heard, which the tests compare with the number of tries a read makes.
    std::atomic<int> received {0};

private:
    void read()
    {
        // Drains the socket, since one readyRead may stand for several datagrams and Qt does not
        // emit it again while some are left unread.
        while (socket.hasPendingDatagrams()) {
            QHostAddress from;
            quint16 port = 0;
            // A zero-length read takes the sender's address and port and discards the payload,
            // which the count does not need.
            socket.readDatagram(nullptr, 0, &from, &port);
            ++received;
            if (!answering)
                continue;
            // Random bytes; a SEQUENCE that claims 2 GB; a v2c response
            // without its request ID.
            for (const QByteArray &junk :
                 {QByteArray::fromHex("8f3a00ff12"), QByteArray::fromHex("30847fffffff0201"),
                  QByteArray::fromHex("3011020101040670756263696ca204020100")})
                socket.writeDatagram(junk, from, port);
        }
    }
    QUdpSocket socket;
    bool answering = false;
};

} // namespace

// SnmpReader against Debian's snmpd, which the test starts in its network
// namespace: v2c and v3 (authPriv, SHA and SHA-256 with AES) reads, each way
// a read fails, many threads at once, and a library that keeps to itself.
class TestSnmpReader final : public QObject
{
    Q_OBJECT

private:
    // Serves as HOME for the process and holds the configuration tripwires, the place for
    // persistent state and the file that takes the redirected stderr.
    QTemporaryDir home;
    SnmpdProcess agent;
    // The descriptor of the real stderr while it is redirected, otherwise -1; restoreStderr()
    // tells by it whether there is anything to undo.
    int savedStderr = -1;

    // While the library starts and in libraryKeepsToItself(): the rest of
    // the test keeps stderr, where a sanitizer reports.
    void redirectStderr()
    {
        // Flushed before each switch of the descriptor, here and in restoreStderr(), so that
        // buffered text goes where stderr pointed when it was written.
        std::fflush(stderr);
        savedStderr = dup(STDERR_FILENO);
        // Opened for appending because the redirection happens twice, at the start and in the last
        // test, and that test checks the output of both periods together.
        const int file
            = open(qPrintable(home.filePath(QStringLiteral("stderr"))), O_WRONLY | O_CREAT | O_APPEND, 0600);
        QVERIFY(savedStderr >= 0 && file >= 0);
        QVERIFY(dup2(file, STDERR_FILENO) >= 0);
        // Descriptor 2 is now a duplicate of it and keeps the file open.
        close(file);
    }

    // Does nothing unless stderr is redirected, so cleanupTestCase() can call it in any case. That
    // matters when the first read fails in initTestCase(): the failing macro returns before the
    // restore there.
    void restoreStderr()
    {
        if (savedStderr < 0)
            return;
        std::fflush(stderr);
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
        savedStderr = -1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        // Installed ahead of the first read, so that what the library logs while it starts is kept
        // as well.
        qInstallMessageHandler(keepMessage);
        // With debug lines switched on they pass through keepMessage() too, and the last test
        // searches them for secrets like the others.
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.snmp.debug=true"));
        // Tripwires, set before the library starts: a configuration it must
        // not read would make it log to a file, and its persistent state and
        // the user's ~/.snmp would appear here.
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("conf")));
        // Laid out under two names because net-snmp reads snmp.conf for all applications and also
        // a file named after the application.
        QFile tripwire(home.filePath(QStringLiteral("conf/pellmore.conf")));
        QVERIFY(tripwire.open(QIODevice::WriteOnly));
        tripwire.write("logOption f " + home.filePath(QStringLiteral("config-was-read.log")).toUtf8() + "\n");
        // Closed before the copy, so that the line is on disk and both files hold it.
        tripwire.close();
        QVERIFY(QFile::copy(tripwire.fileName(), home.filePath(QStringLiteral("conf/snmp.conf"))));
        qputenv("HOME", home.path().toUtf8());
        // Meant for the library in this process. SnmpdProcess::start() overrides SNMPCONFPATH and
        // SNMP_PERSISTENT_DIR for its child, so the agent does not set off these tripwires.
        qputenv("SNMPCONFPATH", home.filePath(QStringLiteral("conf")).toUtf8());
        qputenv("SNMP_PERSISTENT_DIR", home.filePath(QStringLiteral("persistent")).toUtf8());

        // Tries the port first, because snmpd would fail on a taken one only after it had been
        // launched, and with a less helpful message.
        QUdpSocket probe;
        QVERIFY2(probe.bind(QHostAddress(AgentAddress), SnmpPort),
                 "port 161 is taken on the test's address: run the test through ctest, which gives it "
                 "a network namespace of its own (tools/netns-run)");
        // Frees the port again; snmpd could not bind it while the probe holds it.
        probe.close();
        QString why;
        QVERIFY2(agent.start(AgentAddress, agentConfig(), &why), qPrintable(why));
        // One short try per attempt, so that the loop below can ask often while snmpd is still
        // starting.
        SnmpProfile quick = v2c();
        quick.timeoutMs = 200;
        quick.retries = 0;
        // The first read starts the library.
        redirectStderr();
        // Ends when the agent answers or when it has exited, so a broken start does not use up the
        // 15 seconds. QTRY runs the event loop between attempts, which is how QProcess notices the
        // exit.
        QTRY_VERIFY2_WITH_TIMEOUT(SnmpReader::readText(AgentAddress, SysDescrOid, quick).ok()
                                      || !agent.isRunning(),
                                  "snmpd does not answer", 15000);
        restoreStderr();
        // Tells the two ways out of the loop apart: if snmpd has exited, the test stops here and
        // shows its log.
        QVERIFY2(agent.isRunning(), agent.output().constData());
    }

    // QtTest runs this even when initTestCase() has failed, so each step has to cope with a
    // half-finished start: stop() and restoreStderr() return at once if there is nothing to do.
    void cleanupTestCase()
    {
        agent.stop();
        restoreStderr();
        // Taken out while messages and its mutex still exist; a line logged during program exit
        // could otherwise reach them after their destruction.
        qInstallMessageHandler(nullptr);
    }

    void readsText_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("oid");
        QTest::addColumn<SnmpProfile>("profile");
        QTest::addColumn<QString>("value");
        QTest::newRow("v2c sysDescr.0") << AgentAddress << SysDescrOid << v2c() << SysDescr;
        QTest::newRow("v2c firmware") << AgentAddress << FirmwareOid << v2c() << Firmware;
        QTest::newRow("v3 SHA-256, AES") << AgentAddress << FirmwareOid << monitor() << Firmware;
        QTest::newRow("v3 SHA, AES") << AgentAddress << SysDescrOid << legacy() << SysDescr;
        QTest::newRow("leading dot, leading zeros in the address")
            << QStringLiteral("127.000.016.001") << QLatin1Char('.') + FirmwareOid << monitor() << Firmware;
        for (size_t i = 0; i < labValues().size(); ++i)
            QTest::newRow(labValues()[i].name)
                << AgentAddress << labOid(int(i) + 1) << v2c() << labValues()[i].text;
    }
    void readsText()
    {
        QFETCH(QString, address);
        QFETCH(QString, oid);
        QFETCH(SnmpProfile, profile);
        QFETCH(QString, value);
        const SnmpReader::Reply reply = SnmpReader::readText(address, oid, profile);
        // Checked first, so that a failed read shows its error text and not merely a wrong status
        // or an empty value.
        QVERIFY2(reply.ok(), qPrintable(reply.error));
        QCOMPARE(reply.status, Status::Ok);
        QCOMPARE(reply.value, value);
        QVERIFY(reply.value.size() <= SnmpReader::MaxValueChars);
    }

    void failsWithClearText_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("oid");
        QTest::addColumn<SnmpProfile>("profile");
        QTest::addColumn<Status>("status");
        QTest::addColumn<QString>("error");

        // An agent does not answer a v2c request with a wrong community, so the read can only time
        // out, and the error has to name both possible causes.
        QTest::newRow("wrong community: silence")
            << AgentAddress << FirmwareOid << v2c(WrongCommunity) << Status::NoReply
            << "no SNMP reply from 127.0.16.1 within 2 tries of 300 ms (wrong community, or no agent)";
        // Covers the other wording of the limit: the singular "1 try" and a whole second shown as
        // "1 s" in place of "1000 ms".
        SnmpProfile once = v2c(WrongCommunity);
        once.retries = 0;
        once.timeoutMs = 1000;
        QTest::newRow("one try of 1 s")
            << AgentAddress << FirmwareOid << once << Status::NoReply
            << "no SNMP reply from 127.0.16.1 within 1 try of 1 s (wrong community, "
               "or no agent)";
        // Nothing is bound to this address during the test; FakePeer takes it in
        // waitingReadsHoldUpNoOther() and gives it up when that test returns.
        QTest::newRow("v3, no agent")
            << SilentAddress << FirmwareOid << monitor() << Status::NoReply
            << "no SNMP reply from 127.0.16.3 within 2 tries of 300 ms (no agent, or "
               "no SNMP v3)";
        SnmpProfile wrongAuth = monitor();
        wrongAuth.authPassphrase = WrongKey;
        QTest::newRow("wrong v3 auth key") << AgentAddress << FirmwareOid << wrongAuth << Status::AuthFailure
                                           << "SNMP authentication failed (wrong v3 user or key)";
        // The user exists, but the agent computes its digest with another algorithm, so this is
        // expected to read exactly like a wrong key.
        SnmpProfile wrongProtocol = legacy();
        wrongProtocol.auth = SnmpProfile::Auth::Sha256;
        QTest::newRow("SHA-256 for a SHA user")
            << AgentAddress << FirmwareOid << wrongProtocol << Status::AuthFailure
            << "SNMP authentication failed (wrong v3 user or key)";
        SnmpProfile stranger = monitor();
        stranger.user = QStringLiteral("stranger");
        QTest::newRow("unknown v3 user") << AgentAddress << FirmwareOid << stranger << Status::AuthFailure
                                         << "SNMP v3 user stranger is unknown to the agent (wrong v3 user)";
        // Here the user and the authentication key are right. Although the encrypted request gets
        // no answer, the expected status is AuthFailure and not NoReply, because the agent is
        // known to answer.
        SnmpProfile wrongPriv = monitor();
        wrongPriv.privPassphrase = WrongKey;
        QTest::newRow("wrong v3 privacy key: the agent drops what it cannot decrypt")
            << AgentAddress << FirmwareOid << wrongPriv << Status::AuthFailure
            << "no SNMP reply from 127.0.16.1 to the encrypted request within 2 tries of 300 ms, though its "
               "agent "
               "answers (wrong v3 privacy key?)";
        QTest::newRow("no such object, v2c")
            << AgentAddress << QStringLiteral("1.3.6.1.2.1.1.99.0") << v2c() << Status::NoSuchObject
            << "the SNMP agent has no object 1.3.6.1.2.1.1.99.0 (noSuchObject)";
        // The counterpart of the row above. 1.3.6.1.2.1.1.1 is sysDescr, an object the agent has,
        // but its one instance is .0, so .7 is a missing instance; with 1.3.6.1.2.1.1.99 the
        // object itself is missing.
        QTest::newRow("no such instance, v3")
            << AgentAddress << QStringLiteral("1.3.6.1.2.1.1.1.7") << monitor() << Status::NoSuchObject
            << "the SNMP agent has no instance 1.3.6.1.2.1.1.1.7 (noSuchInstance)";
        QTest::newRow("not text: sysUpTime.0") << AgentAddress << UptimeOid << v2c() << Status::NotText
                                               << "1.3.6.1.2.1.1.3.0 holds a TimeTicks value, not text";
    }
    void failsWithClearText()
    {
        QFETCH(QString, address);
        QFETCH(QString, oid);
        QFETCH(SnmpProfile, profile);
        QFETCH(Status, status);
        QFETCH(QString, error);
        QElapsedTimer clock;
        clock.start();
        const SnmpReader::Reply reply = SnmpReader::readText(address, oid, profile);
        // Taken straight after the read, so that the comparisons do not count towards the limit.
        const qint64 elapsed = clock.elapsed();
        QCOMPARE(reply.error, error);
        QCOMPARE(reply.status, status);
        QVERIFY(!reply.ok());
        QVERIFY(reply.value.isEmpty());
        // Holds for v3 as well: its discovery exchange and the encrypted request share the one
        // limit, 1000 ms for the default tries.
        QVERIFY2(elapsed <= boundMs(profile), qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
    }

    // Refused before a datagram leaves: a listener on 127.0.0.1:161, where
    // "localhost" would lead, hears nothing.
    void refusedBeforeAnyTraffic_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("oid");
        QTest::addColumn<SnmpProfile>("profile");
        QTest::addColumn<QString>("error");
        QTest::newRow("host name") << QStringLiteral("localhost") << SysDescrOid << v2c()
                                   << "not an IPv4 address: 'localhost'";
        QTest::newRow("IPv6") << QStringLiteral("::1") << SysDescrOid << v2c()
                              << "not an IPv4 address: '::1'";
        // Well formed as dotted numbers, but no single host's address, so it is refused like the
        // others.
        QTest::newRow("broadcast") << QStringLiteral("255.255.255.255") << SysDescrOid << v2c()
                                   << "not an IPv4 address: '255.255.255.255'";
        QTest::newRow("with a port") << QStringLiteral("127.0.0.1:161") << SysDescrOid << v2c()
                                     << "not an IPv4 address: '127.0.0.1:161'";
        QTest::newRow("OID by name")
            << QStringLiteral("127.0.0.1") << QStringLiteral("sysDescr.0") << v2c()
            << "OID 'sysDescr.0' is not numeric (digits and dots, as in 1.3.6.1.2.1.1.1.0)";
        // Everything else in this profile is valid, so the five characters of "short" are the sole
        // reason for the refusal.
        SnmpProfile shortKey = monitor();
        shortKey.privPassphrase = QStringLiteral("short");
        QTest::newRow("v3 key too short") << QStringLiteral("127.0.0.1") << SysDescrOid << shortKey
                                          << "SNMP settings: the v3 privacy key (priv_key) has fewer than 8 "
                                             "characters";
        QTest::newRow("no community") << QStringLiteral("127.0.0.1") << SysDescrOid << v2c(QString())
                                      << "SNMP settings: the v2c community is empty";
    }
    void refusedBeforeAnyTraffic()
    {
        QFETCH(QString, address);
        QFETCH(QString, oid);
        QFETCH(SnmpProfile, profile);
        QFETCH(QString, error);
        // Bound before the read, since a datagram sent to a port without a socket would be lost
        // and the check below would prove nothing.
        QUdpSocket listener;
        QVERIFY(listener.bind(QHostAddress::LocalHost, SnmpPort));
        const SnmpReader::Reply reply = SnmpReader::readText(address, oid, profile);
        QCOMPARE(reply.status, Status::Error);
        QCOMPARE(reply.error, error);
        // Loopback delivers while the sender sends: a datagram would be here.
        QVERIFY(!listener.hasPendingDatagrams());
    }

    void isNumericOid_data()
    {
        QTest::addColumn<QString>("oid");
        QTest::addColumn<QString>("error"); // empty: numeric
        QTest::newRow("sysDescr.0") << SysDescrOid << QString();
        QTest::newRow("leading dot") << QStringLiteral(".1.3.6.1.2.1.1.1.0") << QString();
        QTest::newRow("two numbers") << QStringLiteral("0.0") << QString();
        // 4294967295 is 2^32 - 1, the largest value of one number in an OID; the row with
        // 4294967296 tests the step beyond it.
        QTest::newRow("largest number") << QStringLiteral("1.3.4294967295") << QString();
        // "1.3" is two numbers and 126 repeats make 128, the longest OID allowed; the refused row
        // further down has 127 repeats and so 129 numbers.
        QTest::newRow("128 numbers") << QStringLiteral("1.3") + QStringLiteral(".1").repeated(126)
                                     << QString();
        QTest::newRow("empty") << QString() << "OID '' is empty";
        QTest::newRow("only a dot") << QStringLiteral(".") << "OID '.' is empty";
        QTest::newRow("one number") << QStringLiteral("1") << "OID '1' has fewer than 2 numbers";
        QTest::newRow("name") << QStringLiteral("SNMPv2-MIB::sysDescr.0")
                              << "OID 'SNMPv2-MIB::sysDescr.0' is not numeric (digits and dots, as in "
                                 "1.3.6.1.2.1.1.1.0)";
        QTest::newRow("sign") << QStringLiteral("1.3.-6")
                              << "OID '1.3.-6' is not numeric (digits and dots, as in "
                                 "1.3.6.1.2.1.1.1.0)";
        QTest::newRow("space") << QStringLiteral("1.3.6 ")
                               << "OID '1.3.6 ' is not numeric (digits and dots, as "
                                  "in 1.3.6.1.2.1.1.1.0)";
        QTest::newRow("double dot") << QStringLiteral("1.3..6")
                                    << "OID '1.3..6' has an empty number between dots";
        QTest::newRow("trailing dot")
            << QStringLiteral("1.3.6.") << "OID '1.3.6.' has an empty number between dots";
        QTest::newRow("leading zero")
            << QStringLiteral("1.3.06") << "OID '1.3.06' has a number with a leading zero";
        QTest::newRow("number above 32 bits")
            << QStringLiteral("1.3.4294967296") << "OID '1.3.4294967296' has a number above 4294967295";
        // Thirty digits exceed 64 bits too, so the limit must hold without the value wrapping
        // round to a small number while it is parsed.
        QTest::newRow("very long number")
            << QStringLiteral("1.3.123456789012345678901234567890")
            << "OID '1.3.123456789012345678901234567890' has a number above 4294967295";
        QTest::newRow("first number 3") << QStringLiteral("3.1") << "OID '3.1' starts with 3, not 0, 1 or 2";
        // Under a first number of 0 or 1 the second may be at most 39, because both are packed
        // into one value as 40 * first + second when encoded.
        QTest::newRow("second number 40 under 1")
            << QStringLiteral("1.40") << "OID '1.40' has a second number above 39 under 1";
        // A long OID is shortened in its error. "1.3" and 28 times ".1" make 59 characters, the
        // next dot is the 60th, and three dots mark the cut, hence the four dots in the expected
        // text.
        QTest::newRow("129 numbers") << QStringLiteral("1.3") + QStringLiteral(".1").repeated(127)
                                     << "OID '1.3" + QStringLiteral(".1").repeated(28)
                                            + "....' has more than 128 numbers";
        QTest::newRow("control character shown escaped")
            << QStringLiteral("1.3\n.6")
            << "OID '1.3\\n.6' is not numeric (digits and dots, as in 1.3.6.1.2.1.1.1.0)";
    }
    void isNumericOid()
    {
        QFETCH(QString, oid);
        QFETCH(QString, error);
        // A marker that shows whether the function wrote to the string: it must stay as it is for
        // a numeric OID and be replaced by the reason otherwise.
        QString why = QStringLiteral("untouched");
        QCOMPARE(SnmpReader::isNumericOid(oid, &why), error.isEmpty());
        QCOMPARE(why, error.isEmpty() ? QStringLiteral("untouched") : error);
    }

    // A peer that answers with anything but SNMP is no reply: the read ends
    // within its bound and says what came back.
    void junkAnswersAreNoReply_data()
    {
        QTest::addColumn<SnmpProfile>("profile");
        QTest::newRow("v2c") << v2c();
        QTest::newRow("v3") << monitor();
    }
    void junkAnswersAreNoReply()
    {
        QFETCH(SnmpProfile, profile);
        FakePeer peer;
        QVERIFY(peer.bind(JunkAddress, true));
        QElapsedTimer clock;
        clock.start();
        // The read blocks, so it runs on another thread; on this one it would keep the peer from
        // answering. The profile is captured by value, which leaves the two threads nothing to
        // share.
        std::future<SnmpReader::Reply> read = std::async(std::launch::async, [profile] {
            return SnmpReader::readText(JunkAddress, FirmwareOid, profile);
        });
        // The peer answers on this thread's event loop while the read waits.
        QTRY_VERIFY_WITH_TIMEOUT(read.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 10000);
        const SnmpReader::Reply reply = read.get();
        QVERIFY2(clock.elapsed() <= boundMs(profile),
                 qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
        // Junk must neither end a try early nor set off extra requests: one retry gives 2
        // datagrams. The peer answers each with three, which makes the 6 in the error below.
        QCOMPARE(peer.received.load(), profile.retries + 1);
        QCOMPARE(reply.status, Status::NoReply);
        QCOMPARE(reply.error,
                 QStringLiteral("no SNMP reply from 127.0.16.2 within 2 tries of 300 ms: 6 datagrams came "
                                "back that were no SNMP reply to it (not an SNMP agent?)"));
    }

    // Many threads read at once, v2c and both v3 users, while others read as
    // monitor with a wrong key: net-snmp keeps one monitor user for the whole
    // process, and a wrong key must neither borrow the right one nor spoil it.
    void concurrentReadsKeepTheirOwnCredentials()
    {
        SnmpProfile wrongAuth = monitor();
        wrongAuth.authPassphrase = WrongKey;
        struct Job
        {
            SnmpProfile profile;
            QString oid;
            Status status;
            QString value;
        };
        // Neighbouring kinds differ in version, user, key or expected outcome, so credentials or a
        // reply handed to the wrong read would show as a wrong status or value.
        const std::vector<Job> kinds {
            {v2c(), FirmwareOid, Status::Ok, Firmware},
            {monitor(), FirmwareOid, Status::Ok, Firmware},
            {legacy(), SysDescrOid, Status::Ok, SysDescr},
            {wrongAuth, FirmwareOid, Status::AuthFailure, QString()},
            {v2c(), UptimeOid, Status::NotText, QString()},
        };
        constexpr int Threads = 10;
        constexpr int ReadsEach = 6;
        // Sized before the threads start, and each thread appends to its own inner vector, so no
        // lock is needed.
        std::vector<std::vector<SnmpReader::Reply>> replies(Threads);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                for (int r = 0; r < ReadsEach; ++r) {
                    // Staggers the kinds: thread 0 starts with kind 0 and thread 7 with 7 % 5 = 2.
                    // Over the 60 reads each of the five kinds comes up 12 times.
                    const Job &job = kinds[size_t(t + r) % kinds.size()];
                    replies[size_t(t)].push_back(SnmpReader::readText(AgentAddress, job.oid, job.profile));
                }
            });
        // All threads are joined before the first check. A failing check returns from the
        // function, and destroying a thread that is still joinable would end the whole process.
        for (std::thread &thread : threads)
            thread.join();
        for (int t = 0; t < Threads; ++t)
            for (int r = 0; r < ReadsEach; ++r) {
                // Has to be the same formula as in the threads, as it finds the job that belongs
                // to each stored reply.
                const Job &job = kinds[size_t(t + r) % kinds.size()];
                const SnmpReader::Reply &reply = replies[size_t(t)][size_t(r)];
                const QByteArray where = QStringLiteral("thread %1, read %2 (%3): %4")
                                             .arg(t)
                                             .arg(r)
                                             .arg(job.profile.description(), reply.error)
                                             .toUtf8();
                QVERIFY2(reply.status == job.status, where.constData());
                QVERIFY2(reply.value == job.value, where.constData());
            }
        // And one after all of them, with the right keys again.
        QCOMPARE(SnmpReader::readText(AgentAddress, FirmwareOid, monitor()).value, Firmware);
    }

    // Reads wait for datagrams without the library lock: while several wait
    // out a silent peer, a read of the agent goes through at once.
    void waitingReadsHoldUpNoOther()
    {
        constexpr int Waiting = 4;
        FakePeer silent;
        QVERIFY(silent.bind(SilentAddress, false));
        // One v2c and one v3 profile, shared out in turn, so two of the four waiting reads use
        // each version.
        std::vector<SnmpProfile> patient {v2c(), monitor()};
        for (SnmpProfile &profile : patient) {
            // One long try: the reads are still waiting while the agent is asked, and each sends a
            // single datagram.
            profile.timeoutMs = 2000;
            profile.retries = 0;
        }
        // Futures from std::async wait in their destructor, so even when a check below fails the
        // reads finish before the function is left. They stand after the peer and are therefore
        // destroyed before it.
        std::vector<std::future<SnmpReader::Reply>> reads;
        for (int i = 0; i < Waiting; ++i)
            reads.push_back(std::async(std::launch::async, [profile = patient[size_t(i) % 2]] {
                return SnmpReader::readText(SilentAddress, FirmwareOid, profile);
            }));
        // A request is out: its read waits now, as the others do or soon will.
        QTRY_VERIFY_WITH_TIMEOUT(silent.received.load() > 0, 5000);
        QElapsedTimer clock;
        clock.start();
        for (const SnmpProfile &profile : {v2c(), monitor()})
            QCOMPARE(SnmpReader::readText(AgentAddress, FirmwareOid, profile).value, Firmware);
        // The limit is 2000 / 2 = 1000 ms. If the waiting reads held the lock, these two would
        // have to sit out most of the 2000 ms.
        QVERIFY2(clock.elapsed() < patient[0].timeoutMs / 2,
                 qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
        // Makes sure that all four were really sent, so that the quick reads above did compete
        // with waiting ones.
        QTRY_COMPARE_WITH_TIMEOUT(silent.received.load(), Waiting, 5000);
        for (std::future<SnmpReader::Reply> &read : reads)
            QCOMPARE(read.get().status, Status::NoReply);
    }

    // Declared last, so it covers every read above: the library printed
    // nothing by itself as it started and read, read no configuration,
    // saved no state, and no secret reached a log line.
    void libraryKeepsToItself()
    {
        SnmpProfile wrongKey = monitor();
        wrongKey.privPassphrase = WrongKey;
        redirectStderr();
        for (const SnmpProfile &profile : {v2c(), v2c(WrongCommunity), monitor(), legacy(), wrongKey})
            SnmpReader::readText(AgentAddress, FirmwareOid, profile);
        // The counter-check: a line logged through net-snmp itself must turn up among the Qt
        // messages. Without it, an empty stderr file could also mean that the library's logging
        // goes nowhere.
        snmp_log(LOG_WARNING, "a line of the library, %s\n", "for the test");
        // Comes before the checks, because a failing one returns at once and would leave stderr
        // redirected.
        restoreStderr();
        QFile printed(home.filePath(QStringLiteral("stderr")));
        QVERIFY(printed.open(QIODevice::ReadOnly));
        // Covers both redirected periods, the start of the library and the reads just above, since
        // the file was opened for appending each time.
        QCOMPARE(printed.readAll(), QByteArray());
        QVERIFY(!QFile::exists(home.filePath(QStringLiteral("config-was-read.log"))));
        QVERIFY(!QFile::exists(home.filePath(QStringLiteral("persistent"))));
        QVERIFY(!QFile::exists(home.filePath(QStringLiteral(".snmp"))));
        // Held until the function ends. Nothing below may log through Qt, because keepMessage()
        // takes the same mutex and it is not recursive.
        std::lock_guard<std::mutex> hold(messagesLock);
        QVERIFY(
            messages.contains(QStringLiteral("pellmore.snmp net-snmp: a line of the library, for the test")));
        for (const QString &message : qAsConst(messages))
            QVERIFY2(secretIn(message).isEmpty(), qPrintable(message));
    }
};

// Creates a QCoreApplication, whose event loop FakePeer and QProcess depend on, and runs the test
// slots in the order of their declaration.
QTEST_GUILESS_MAIN(TestSnmpReader)
#include "test_snmpreader.moc"
