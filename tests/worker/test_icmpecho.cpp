#include "core/addresses/ipv4address.h"
#include "core/package/packageimage.h"
#include "core/run/icmpecho.h"
#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runjournal.h"
#include "fakeping.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Every test runs against the loopback of the namespace of tools/netns-run,
// whose routes and ICMP settings it changes: 127.0.4.192/27 leaves on the
// loopback as if to another host and is dropped unanswered (a silent device),
// 127.0.4.250 is unreachable the way pellmore-devsim takes a rebooting device
// away, and every other 127.x address answers.
namespace {

const char PingGroupRange[] = "/proc/sys/net/ipv4/ping_group_range";
const char EchoIgnoreAll[] = "/proc/sys/net/ipv4/icmp_echo_ignore_all";
// The kernel's own setting: no group may.
const char NoGroup[] = "1 0";

const QString SilentRoute = QStringLiteral("127.0.4.192/27");
const QString Silent = QStringLiteral("127.0.4.193");
const QString Away = QStringLiteral("127.0.4.250");

// The wait for a silent device in the tests that do not test the bound itself.
constexpr int ShortWaitMs = 300;
// A bound on a wait that should end at once or at its own end, for a loaded machine.
constexpr int SlackMs = 1500;
constexpr int IpTimeoutMs = 10000;

bool inOwnNamespace()
{
    QFile table(QStringLiteral("/proc/self/net/dev"));
    if (qEnvironmentVariable("PELLMORE_NETNS") != QLatin1String("1") || !table.open(QIODevice::ReadOnly))
        return false;
    // Two heading lines, then one line per interface: the loopback only.
    const QList<QByteArray> lines = table.readAll().trimmed().split('\n');
    return lines.size() == 3 && lines.at(2).trimmed().startsWith("lo:");
}

// The kernel checks a setting when it is written, which QFile's buffer
// leaves to the close.
bool writeSetting(const char *path, const QByteArray &value)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    return file.write(value + '\n') == value.size() + 1;
}

QByteArray readSetting(const char *path)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

// The test's own group may have an ICMP datagram socket. Inside a user
// namespace (tools/netns-run for an ordinary user) no other group is mapped,
// so "every group" cannot be written there.
QByteArray ownGroup()
{
    const QByteArray group = QByteArray::number(uint(::getgid()));
    return group + ' ' + group;
}

bool ip(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(IpTimeoutMs))
        return false;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning() << "ip" << arguments << process.readAll();
        return false;
    }
    return true;
}

QStringList localRoute(const QString &type, const QString &prefix)
{
    return {QStringLiteral("route"), QStringLiteral("replace"), type, prefix,
            QStringLiteral("table"), QStringLiteral("local")};
}

quint32 valueOf(const QString &address)
{
    return Ipv4Address::toValue(address).value_or(0);
}

quint16 internetChecksum(const QByteArray &bytes)
{
    quint32 sum = 0;
    for (int i = 0; i + 1 < bytes.size(); i += 2)
        sum += qFromBigEndian<quint16>(bytes.constData() + i);
    if (bytes.size() % 2)
        sum += quint32(quint8(bytes.back())) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return quint16(~sum);
}

// An echo request as a raw socket sees it arrive: IP header first.
struct EchoRequest
{
    quint32 source = 0;
    quint16 identifier = 0;
    quint16 sequence = 0;
    QByteArray payload;
};

// Sees the echo requests the loopback delivers, for as long as it lives.
class EchoSniffer
{
public:
    EchoSniffer()
        : fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP))
    {
    }
    ~EchoSniffer()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool isOpen() const { return fd >= 0; }

    // The first echo request to target within timeoutMs.
    bool next(quint32 target, int timeoutMs, EchoRequest *request)
    {
        QElapsedTimer clock;
        clock.start();
        for (qint64 left = timeoutMs; left > 0; left = timeoutMs - clock.elapsed()) {
            pollfd readable {fd, POLLIN, 0};
            if (::poll(&readable, 1, int(left)) <= 0)
                continue;
            quint8 packet[1500];
            const ssize_t size = ::recv(fd, packet, sizeof packet, 0);
            if (size < 20)
                continue;
            const int headerBytes = (packet[0] & 0x0f) * 4;
            if (size < headerBytes + 8 || packet[headerBytes] != 8
                || qFromBigEndian<quint32>(packet + 16) != target)
                continue;
            request->source = qFromBigEndian<quint32>(packet + 12);
            request->identifier = qFromBigEndian<quint16>(packet + headerBytes + 4);
            request->sequence = qFromBigEndian<quint16>(packet + headerBytes + 6);
            request->payload = QByteArray(reinterpret_cast<const char *>(packet) + headerBytes + 8,
                                          int(size) - headerBytes - 8);
            return true;
        }
        return false;
    }

private:
    int fd = -1;
};

// Sends an echo reply from `from` (a local address) to `to`, the way a device
// would answer, but with the fields given.
bool sendEchoReply(quint32 from, quint32 to, quint16 identifier, quint16 sequence, const QByteArray &payload)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    QByteArray packet(8, '\0');
    qToBigEndian<quint16>(identifier, packet.data() + 4);
    qToBigEndian<quint16>(sequence, packet.data() + 6);
    packet += payload;
    qToBigEndian<quint16>(internetChecksum(packet), packet.data() + 2);
    sockaddr_in source {};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(from);
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(to);
    const bool sent = ::bind(fd, reinterpret_cast<const sockaddr *>(&source), sizeof source) == 0
                      && ::sendto(fd, packet.constData(), size_t(packet.size()), 0,
                                  reinterpret_cast<const sockaddr *>(&target), sizeof target)
                             == packet.size();
    ::close(fd);
    return sent;
}

} // namespace

class TestIcmpEcho final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!inOwnNamespace())
            QSKIP("changes routes and ICMP settings: runs only inside tools/netns-run");
        QVERIFY(ip(localRoute(QStringLiteral("unicast"), SilentRoute)
                   << QStringLiteral("dev") << QStringLiteral("lo")));
        QVERIFY(ip(localRoute(QStringLiteral("unreachable"), Away + QStringLiteral("/32"))));
    }

    void init()
    {
        QVERIFY(writeSetting(PingGroupRange, ownGroup()));
        QVERIFY(writeSetting(EchoIgnoreAll, "0"));
    }

    // Many threads ask at once about devices that answer, are silent or are
    // away: each gets its own device's answer, and no ping process is started.
    void answersManyAtOnce()
    {
        FakePing ping; // answers nothing: a look that took the command would fail
        QVERIFY(ping.isReady());
        const QStringList answering {"127.0.0.1",  "127.0.4.11", "127.0.4.12",
                                     "127.0.4.13", "127.0.4.14", "127.0.4.191"};
        const QStringList silent {Silent, QStringLiteral("127.0.4.194"), Away};
        const QStringList all = answering + silent;
        constexpr int Threads = 32;
        constexpr int Rounds = 3;

        IcmpEcho echo;
        std::mutex mutex;
        QStringList wrong;
        int asked = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < Rounds * all.size(); ++i) {
                    const QString address = all.at((t + i) % all.size());
                    const bool answered = echo.answers(address, ShortWaitMs);
                    const std::lock_guard<std::mutex> lock(mutex);
                    ++asked;
                    if (answered != answering.contains(address))
                        wrong.append(QStringLiteral("%1 %2").arg(address, answered ? "answered" : "silent"));
                }
            });
        }
        for (std::thread &thread : threads)
            thread.join();

        QCOMPARE(wrong, QStringList());
        QCOMPARE(asked, Threads * Rounds * all.size());
        QCOMPARE(ping.calls(), QStringList());
    }

    void noAnswerIsBounded_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("waitMs"); // -1: the default
        QTest::addColumn<int>("leastMs");
        QTest::addColumn<int>("mostMs");
        QTest::newRow("silent") << Silent << ShortWaitMs << ShortWaitMs << ShortWaitMs + SlackMs;
        QTest::newRow("silent, the ping command's bound")
            << Silent << -1 << IcmpEcho::ReplyWaitMs << IcmpEcho::ReplyWaitMs + SlackMs;
        // The network refuses the echo: no wait at all, as for ping's "No route to host".
        QTest::newRow("away") << Away << -1 << 0 << IcmpEcho::ReplyWaitMs / 2;
    }

    void noAnswerIsBounded()
    {
        QFETCH(QString, address);
        QFETCH(int, waitMs);
        QFETCH(int, leastMs);
        QFETCH(int, mostMs);
        FakePing ping;
        QVERIFY(ping.isReady());
        IcmpEcho echo;
        QElapsedTimer clock;
        clock.start();
        const bool answered = waitMs < 0 ? echo.answers(address) : echo.answers(address, waitMs);
        const qint64 tookMs = clock.elapsed();

        QVERIFY(!answered);
        QVERIFY2(tookMs >= leastMs && tookMs <= mostMs, qPrintable(QString::number(tookMs)));
        QCOMPARE(ping.calls(), QStringList());
        // The socket still serves the next request.
        QVERIFY(echo.answers(QStringLiteral("127.0.0.1")));
    }

    void takesOnlyTheDevicesReply_data()
    {
        QTest::addColumn<bool>("fromDevice");
        QTest::addColumn<int>("sequenceShift");
        QTest::addColumn<bool>("answered");
        QTest::newRow("the device's reply") << true << 0 << true;
        QTest::newRow("from another address") << false << 0 << false;
        QTest::newRow("another sequence") << true << 1 << false;
    }

    // The loopback is told to answer no echo; a raw socket reads the request
    // and sends the reply of the row.
    void takesOnlyTheDevicesReply()
    {
        QFETCH(bool, fromDevice);
        QFETCH(int, sequenceShift);
        QFETCH(bool, answered);
        QVERIFY(writeSetting(EchoIgnoreAll, "1"));
        EchoSniffer sniffer;
        QVERIFY(sniffer.isOpen());
        const quint32 device = valueOf(QStringLiteral("127.0.4.30"));
        const quint32 other = valueOf(QStringLiteral("127.0.4.31"));

        IcmpEcho echo;
        std::future<bool> result = std::async(std::launch::async, [&echo, device] {
            return echo.answers(Ipv4Address::fromValue(device), IcmpEcho::ReplyWaitMs / 2);
        });
        EchoRequest request;
        QVERIFY(sniffer.next(device, IcmpEcho::ReplyWaitMs, &request));
        QVERIFY(sendEchoReply(fromDevice ? device : other, request.source, request.identifier,
                              quint16(request.sequence + sequenceShift), request.payload));

        QCOMPARE(result.get(), answered);
    }

    void fallsBackToThePingCommand_data()
    {
        QTest::addColumn<int>("error"); // 0: the namespace's own setting refuses
        QTest::addColumn<bool>("warned");
        QTest::newRow("no group may (ping_group_range)") << 0 << false;
        QTest::newRow("refused") << int(EACCES) << false;
        QTest::newRow("no ICMP datagram sockets") << int(EPROTONOSUPPORT) << false;
        QTest::newRow("no descriptor left") << int(EMFILE) << true;
    }

    // Where the system refuses the socket, or has none to give, the ping
    // command answers.
    void fallsBackToThePingCommand()
    {
        QFETCH(int, error);
        QFETCH(bool, warned);
        if (error == 0) {
            writeSetting(PingGroupRange, NoGroup);
            // A user namespace maps no group but its own, and so cannot close
            // the range again once it was opened.
            if (readSetting(PingGroupRange) != QByteArray(NoGroup).replace(' ', '\t'))
                QSKIP("ping_group_range cannot be closed in this namespace");
        }
        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answer(QStringLiteral("127.0.4.1"));
        IcmpEcho echo;
        echo.setSocketError(error);
        if (warned)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No ICMP socket")));

        QVERIFY(echo.answers(QStringLiteral("127.0.4.1")));
        QVERIFY(!echo.answers(QStringLiteral("127.0.4.2")));
        QCOMPARE(ping.probedAddresses(), (QStringList {"127.0.4.1", "127.0.4.2"}));
    }

    void watchLooksThroughTheSocket_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("reason");
        // It never seems to go away, and counts as back once the grace has passed.
        QTest::newRow("answers all along") << QStringLiteral("127.0.4.20") << "Successful" << QString();
        QTest::newRow("away for good") << Away << "Failure"
                                       << "not back: no answer to ping within 1 s of the transfer";
    }

    // The check before the transfer asks the ping command (which answers for
    // the device here); the reboot watch asks the socket, and so sees the
    // device as the network does.
    void watchLooksThroughTheSocket()
    {
        QFETCH(QString, address);
        QFETCH(QString, result);
        QFETCH(QString, reason);
        FakePing ping;
        QVERIFY(ping.isReady());
        ping.answer(address);
        JobState *job = JobState::instance();
        job->reset();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto journal = std::make_shared<RunJournal>();
        QVERIFY(journal->create(dir.filePath(QStringLiteral("journal.csv"))));
        RunEngine engine(job);
        engine.setJournal(journal);
        engine.setPortProbe([](const QString &) { return true; });
        QList<RunTarget> targets
            = RunEngine::targetsOf({address}, PackageImage::fromBytes("firmware", QStringLiteral("fw.bin")));
        targets[0].devType = RunTarget::UpgradeSafely;
        RunOptions options;
        options.pauseMs = 0;
        options.verify = true;
        options.watchIntervalMs = 20;
        options.rebootGraceMs = 300;
        options.backWithinMs = 1500;

        std::unique_ptr<QThread> run(QThread::create([&engine, targets, options] {
            engine.run(targets, options, [](const RunTarget &, int) { return true; });
        }));
        run->start();
        QVERIFY(run->wait(30000));

        const QList<QStringList> rows = job->resultRows();
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().value(2), address);
        QCOMPARE(rows.first().value(3), result);
        QCOMPARE(rows.first().value(4), reason);
        QCOMPARE(ping.probedAddresses(), QStringList {address});
    }

    void cleanupTestCase()
    {
        if (!inOwnNamespace())
            return;
        writeSetting(EchoIgnoreAll, "0");
        writeSetting(PingGroupRange, NoGroup);
    }
};

QTEST_GUILESS_MAIN(TestIcmpEcho)
#include "test_icmpecho.moc"
