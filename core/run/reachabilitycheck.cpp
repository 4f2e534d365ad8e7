/*
 * Checks a list of devices side by side and estimates how long a run over the results would take.
 * start() fills a queue guarded by the mutex, and each worker thread runs checkNext(), which takes
 * one device at a time, passes it through check() for ping, port and version, and emits the result
 * from that thread. The workers read the probe, port and version reader without the lock, so these
 * must be set before start(). The estimate functions are static and work on the results and
 * options handed to them.
 */
#include "core/run/reachabilitycheck.h"

#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"
#include "core/run/pingprobe.h"
#include "core/run/runoptions.h"
#include "core/transfer/tcpclient.h"
#include "core/transfer/tcpupload.h"
#include "core/transfer/tftp.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <cmath>

namespace {

// What ping waits for a silent device (see PingProbe::arguments).
constexpr qint64 PingLimitMs = 2000;
// Taken for a device whose round trip was not measured.
constexpr qint64 AssumedRoundTripMs = 1;

} // namespace

ReachabilityCheck::ReachabilityCheck(bool ping, bool tcpPort, QObject *parent)
    : QObject(parent)
    , ping(ping)
    , tcpPort(tcpPort)
    , probe(&PingProbe::answers)
    , port(TcpClient::DevicePort)
{
    // Results are emitted on worker threads, and a queued connection can carry a Result only once
    // its type is registered.
    qRegisterMetaType<ReachabilityCheck::Result>();
}

// Threads stop between devices: a check under way runs to its end, so this blocks until the ping,
// connection or version read in progress returns.
ReachabilityCheck::~ReachabilityCheck()
{
    stopping = true;
    for (QThread *thread : qAsConst(threads)) {
        thread->wait();
        delete thread;
    }
}

void ReachabilityCheck::setProbe(Probe probe)
{
    this->probe = probe ? std::move(probe) : Probe(&PingProbe::answers);
}

void ReachabilityCheck::setPort(quint16 port)
{
    this->port = port;
}

void ReachabilityCheck::start(const QStringList &addresses, const QList<bool> &tcpPorts)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        queue = addresses;
        queuePorts.clear();
        // A list shorter than addresses falls back to the constructor's tcpPort: three addresses
        // with {true} and a default of false give true, false, false. Both queues thus keep the
        // same length, as checkNext() takes from them in pairs.
        for (int i = 0; i < addresses.size(); ++i)
            queuePorts.append(tcpPorts.value(i, tcpPort));
        nextIndex = 0;
    }
    // An empty list still gets one thread, which finds nothing to do and emits finished(); 40
    // addresses get 16 threads.
    const int count = qBound(1, int(addresses.size()), CheckedAtOnce);
    // Set before the first thread starts, since a quick thread could otherwise count down from 0.
    running = count;
    for (int i = 0; i < count; ++i) {
        threads.append(QThread::create([this] { checkNext(); }));
        threads.constLast()->start();
    }
}

void ReachabilityCheck::checkNext()
{
    for (;;) {
        QString address;
        bool tryPort = false;
        int index = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (queue.isEmpty() || stopping)
                break;
            address = queue.takeFirst();
            tryPort = queuePorts.takeFirst();
            index = nextIndex++;
        }
        emit deviceChecked(check(index, address, tryPort));
    }
    // Each thread counts itself off after its last deviceChecked(), so the one that reaches 0
    // emits finished() behind all results.
    if (--running == 0)
        emit finished();
}

ReachabilityCheck::Result ReachabilityCheck::check(int index, const QString &address, bool tryPort) const
{
    Result result;
    result.index = index;
    result.address = address;
    result.tcp = tryPort;
    if (ping) {
        result.pinged = true;
        QElapsedTimer clock;
        clock.start();
        result.answeredPing = probe(address);
        if (!result.answeredPing) {
            result.reason
                = OutcomeReason(OutcomeReason::Category::Unreachable, QStringLiteral("no answer to ping"));
            return result;
        }
        result.roundTripMs = clock.elapsed();
    }
    if (tryPort) {
        result.portTried = true;
        qint64 roundTrip = -1;
        result.portOpen = connects(address, &roundTrip, &result.reason);
        if (!result.portOpen)
            return result;
        // The connection's time replaces the ping's, which also includes starting the command.
        result.roundTripMs = roundTrip;
    }
    result.reachable = true;
    if (versionRead)
        result.versionTried = versionRead(index, &result.version);
    return result;
}

void ReachabilityCheck::setVersionRead(VersionRead read)
{
    versionRead = std::move(read);
}

// Opens a connection to the device port and closes it again at once: the
// device sees a connection that sends nothing.
bool ReachabilityCheck::connects(const QString &address, qint64 *roundTripMs, OutcomeReason *reason) const
{
    const QHostAddress target = Ipv4Address::toHostAddress(address);
    if (target.isNull()) {
        *reason = OutcomeReason(OutcomeReason::Category::LocalError, QStringLiteral("not an IPv4 address"));
        return false;
    }
    QTcpSocket socket;
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(target, port);
    if (!socket.waitForConnected(ConnectLimitMs)) {
        const bool refused = socket.error() == QAbstractSocket::ConnectionRefusedError;
        const bool timedOut = socket.error() == QAbstractSocket::SocketTimeoutError;
        *reason = OutcomeReason(
            refused    ? OutcomeReason::Category::ConnectionRefused
            : timedOut ? OutcomeReason::Category::Silent
                       : OutcomeReason::Category::ConnectionFailed,
            timedOut ? QStringLiteral("port %1 did not answer within %2 ms").arg(port).arg(ConnectLimitMs)
                     : QStringLiteral("port %1: %2").arg(port).arg(socket.errorString()));
        qCDebug(lcTcp) << "Check of" << target.toString() << "port" << port
                       << "failed:" << socket.errorString();
        return false;
    }
    *roundTripMs = clock.elapsed();
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(ConnectLimitMs);
    return true;
}

// check() leaves packageBytes at 0, and with 0 a reachable device costs no time here, so the size
// has to be filled in before an estimate.
qint64 ReachabilityCheck::slotMs(const Result &result, const RunOptions &options)
{
    if (result.reachable) {
        const qint64 roundTrip = result.roundTripMs > 0 ? result.roundTripMs : AssumedRoundTripMs;
        const qint64 blockBytes = result.tcp ? TcpUpload::BlockSize : Tftp::BlockSize;
        // Rounds up to whole blocks: with blocks of 1000 bytes, 2001 bytes would take 3.
        const qint64 blocks = (result.packageBytes + blockBytes - 1) / blockBytes;
        const qint64 perBlock = result.tcp ? qMax<qint64>(roundTrip, options.sendIntervalMs) : roundTrip;
        return blocks * perBlock;
    }
    if (result.pinged && !result.answeredPing)
        return PingLimitMs;
    return 0;
}

// With one canary, four slots, no pause and device times of 100, 200, 200 and 101 ms, the canary
// adds 100 and the rest 501 / 4, rounded up to 126: 226 ms in all.
qint64 ReachabilityCheck::estimatedRunMs(const QList<Result> &results, const RunOptions &options)
{
    const int atOnce = qBound(1, options.atOnce, RunOptions::MaxAtOnce);
    // Each slot takes its devices in turn: the whole is the devices' times
    // shared out over the slots, the canary devices one at a time first.
    qint64 canaryMs = 0;
    qint64 restMs = 0;
    int position = 0;
    for (const Result &result : results) {
        const qint64 deviceMs = slotMs(result, options) + options.pauseMs;
        if (position++ < options.canary)
            canaryMs += deviceMs;
        else
            restMs += deviceMs;
    }
    return canaryMs + qint64(std::ceil(double(restMs) / atOnce));
}

#include "moc_reachabilitycheck.cpp"
