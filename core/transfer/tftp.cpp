#include "core/transfer/tftp.h"

#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"
#include "core/package/packageimage.h"

#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <chrono>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

enum Opcode : quint16 { OpWrq = 2, OpData = 3, OpAck = 4, OpError = 5 };

const QString CancelledText = QStringLiteral("Put Cancelled!");

quint16 read16(const char *data)
{
    return qFromBigEndian<quint16>(data);
}

void append16(QByteArray &packet, quint16 value)
{
    packet.append(char(value >> 8));
    packet.append(char(value & 0xff));
}

// Qt allows broadcast on every UDP socket; a write request to x.x.x.255 would
// then reach every device on the segment instead of failing.
bool disableBroadcast(qintptr descriptor)
{
    const int off = 0;
#ifdef Q_OS_WIN
    return ::setsockopt(SOCKET(descriptor), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char *>(&off),
                        int(sizeof off))
           == 0;
#else
    return ::setsockopt(int(descriptor), SOL_SOCKET, SO_BROADCAST, &off, socklen_t(sizeof off)) == 0;
#endif
}

} // namespace

Tftp::Tftp(QObject *parent, quint16 firstLocalPort)
    : QObject(parent)
    , socket(new QUdpSocket(this))
    , retransmitTimer(new QTimer(this))
{
    retransmitTimer->setSingleShot(true);
    connect(retransmitTimer, &QTimer::timeout, this, &Tftp::retransmit);
    bindSocket(firstLocalPort);
    connect(socket, &QUdpSocket::readyRead, this, &Tftp::readPendingDatagrams);
}

Tftp::~Tftp()
{
    cancel();
}

void Tftp::bindSocket(quint16 firstLocalPort)
{
    for (quint32 port = firstLocalPort; port <= 65535; ++port) {
        if (socket->bind(QHostAddress::AnyIPv4, quint16(port))) {
            boundPort = quint16(port);
            qCDebug(lcTftp) << "UDP socket bound to port" << boundPort;
            if (!disableBroadcast(socket->socketDescriptor()))
                qCWarning(lcTftp) << "Turning broadcast off on the UDP socket failed:" << qt_error_string();
            return;
        }
        qCDebug(lcTftp) << "udpSocketClient bind err" << port;
    }
    qCWarning(lcTftp) << "No free local UDP port from" << firstLocalPort << "to 65535; every put fails";
}

QByteArray Tftp::writeRequest(const QByteArray &remoteName)
{
    QByteArray packet;
    packet.reserve(remoteName.size() + 9);
    append16(packet, OpWrq);
    packet.append(remoteName);
    packet.append('\0');
    packet.append("octet");
    packet.append('\0');
    return packet;
}

QByteArray Tftp::dataPacket(quint16 block, const QByteArray &data)
{
    QByteArray packet;
    packet.reserve(4 + data.size());
    append16(packet, OpData);
    append16(packet, block);
    packet.append(data);
    return packet;
}

QString Tftp::peerText(const char *data, qint64 size)
{
    QString text;
    qint64 i = 0;
    for (; i < size && i < MaxPeerTextBytes && data[i] != '\0'; ++i) {
        const uchar c = uchar(data[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\')
            text.append(QLatin1Char(char(c)));
        else
            text.append(QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0')));
    }
    if (i < size && data[i] != '\0')
        text.append(QStringLiteral("..."));
    return text;
}

bool Tftp::put(const std::shared_ptr<const PackageImage> &package, const QString &address, quint16 port,
               int limitSeconds, OutcomeReason *reason)
{
    const auto refuse = [&](const QString &why) {
        const OutcomeReason local(OutcomeReason::Category::LocalError, why);
        reportFailure(address, 0, local);
        if (reason)
            *reason = local;
        return false;
    };
    if (QThread::currentThread() == thread())
        return refuse(QStringLiteral("It would block the thread that serves its socket"));
    if (!isBound())
        return refuse(QStringLiteral("No local UDP port to send from"));
    const QHostAddress serverAddress = Ipv4Address::toHostAddress(address);
    if (serverAddress.isNull())
        return refuse(QStringLiteral("Not an IPv4 address"));
    if (limitSeconds < 1)
        return refuse(QStringLiteral("No time allowed"));
    if (!package)
        return refuse(QStringLiteral("No package to send"));

    Request request;
    request.package = package;
    request.serverAddress = serverAddress;
    request.serverPort = port;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        request.id = ++currentPut;
        outcome = Outcome::Running;
        failure = OutcomeReason();
        requestedPut = request;
        standing = Standing();
        standing.lastAdvance = std::chrono::steady_clock::now();
        standing.blocks = package->size() / BlockSize + 1;
    }
    if (abortCheck && abortCheck()) {
        qCInfo(lcTftp) << "Put cancelled before it began";
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (currentPut == request.id)
                requestedPut.reset();
        }
        const OutcomeReason cancelled = OutcomeReason::brokenOff();
        if (settle(request.id, Outcome::Failed, cancelled))
            emit progressSig(0, CancelledText);
        if (reason)
            *reason = cancelled;
        return false;
    }
    // QUdpSocket is not thread-safe: the write request leaves from the socket's own thread.
    QMetaObject::invokeMethod(this, "beginRequestedPut", Qt::QueuedConnection);

    // The limit counts from the last acknowledged block: a put that advances
    // is never cut, however large the file and slow the link.
    const std::chrono::seconds limit(limitSeconds);
    const auto ended = [&] { return currentPut != request.id || outcome != Outcome::Running; };
    std::unique_lock<std::mutex> lock(mutex);
    while (!ended() && std::chrono::steady_clock::now() < standing.lastAdvance + limit)
        putEnded.wait_until(lock, standing.lastAdvance + limit, ended);
    if (currentPut != request.id) {
        if (reason)
            *reason
                = OutcomeReason(OutcomeReason::Category::LocalError, QStringLiteral("another put took over"));
        return false;
    }
    if (outcome != Outcome::Running) {
        if (reason)
            *reason = failure;
        return outcome == Outcome::Succeeded;
    }
    outcome = Outcome::Failed;
    const Standing last = standing;
    const QString deviceAddress = serverAddress.toString();
    failure = limitReason(last, deviceAddress, limitSeconds);
    if (reason)
        *reason = failure;
    const OutcomeReason silent = failure;
    lock.unlock();
    reportFailure(deviceAddress, last.percent, silent);
    return false;
}

OutcomeReason Tftp::limitReason(const Standing &standing, const QString &address, int limitSeconds)
{
    QString detail;
    if (!standing.deviceAnswered) {
        detail = QStringLiteral("No answer from %1 within %2 s").arg(address).arg(limitSeconds);
        if (standing.othersAnswered)
            detail += QStringLiteral(", only from other addresses or ports");
    } else if (standing.resending) {
        detail = QStringLiteral("%1 stopped answering at block %2 of %3")
                     .arg(address)
                     .arg(standing.block)
                     .arg(standing.blocks);
    } else {
        detail = QStringLiteral("No block acknowledged for %1 s, at block %2 of %3")
                     .arg(limitSeconds)
                     .arg(standing.block)
                     .arg(standing.blocks);
    }
    return OutcomeReason(OutcomeReason::Category::Silent, detail);
}

void Tftp::cancel()
{
    float percent = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (outcome != Outcome::Running)
            return;
        outcome = Outcome::Failed;
        failure = OutcomeReason::brokenOff();
        percent = standing.percent;
        putEnded.notify_all();
    }
    qCInfo(lcTftp) << "Put cancelled";
    emit progressSig(percent, CancelledText);
}

bool Tftp::isCurrent(quint64 id)
{
    const std::lock_guard<std::mutex> lock(mutex);
    return currentPut == id && outcome == Outcome::Running;
}

void Tftp::beginRequestedPut()
{
    std::optional<Request> request;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        request.swap(requestedPut);
    }
    if (request)
        beginPut(*request);
}

void Tftp::beginPut(const Request &request)
{
    dropTransfer();
    // Cancelled, or out of time, while it waited for this thread.
    if (!isCurrent(request.id))
        return;

    transfer = Transfer();
    transfer.id = request.id;
    transfer.active = true;
    transfer.serverAddress = request.serverAddress;
    transfer.serverPort = request.serverPort;

    const QString remoteName = request.package->fileName();
    const QByteArray latinName = remoteName.toLatin1();
    if (remoteName.isEmpty() || QString::fromLatin1(latinName) != remoteName) {
        failPut(OutcomeReason(OutcomeReason::Category::LocalError,
                              QStringLiteral("The file name cannot be sent as Latin-1")));
        return;
    }

    source = request.package;
    transfer.totalSize = source->size();
    qCDebug(lcTftp) << "WRQ : the size of open file : " << transfer.totalSize;

    const QByteArray packet = writeRequest(latinName);
    if (!sendPacket(packet, transfer.serverPort))
        return;
    qCDebug(lcTftp) << "WRQ : " << packet.size() << transfer.serverPort << "had been sent!";
}

void Tftp::readPendingDatagrams()
{
    while (socket->hasPendingDatagrams()) {
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = socket->readDatagram(rxBuffer, sizeof rxBuffer, &sender, &senderPort);
        if (size < 0) {
            if (transfer.active)
                failSocket(QStringLiteral("Cannot receive"));
            else
                qCWarning(lcTftp) << "Reading a datagram failed:" << socket->errorString();
            return;
        }
        handleDatagram(rxBuffer, size, sender, senderPort);
    }
}

void Tftp::handleDatagram(const char *data, qint64 size, const QHostAddress &sender, quint16 senderPort)
{
    if (!transfer.active || !isCurrent(transfer.id)) {
        qCDebug(lcTftp) << "Datagram from" << sender.toString() << senderPort << "while no put runs, dropped";
        dropTransfer();
        return;
    }
    if (size < 4) {
        qCDebug(lcTftp) << "OPCODE_UNKNOWN"
                        << "short datagram of" << size << "bytes";
        return;
    }
    switch (read16(data)) {
    case OpAck:
        handleAck(read16(data + 2), sender, senderPort);
        break;
    case OpError:
        handleError(data, size, sender, senderPort);
        break;
    case OpData:
        qCDebug(lcTftp) << "OPCODE_DATA";
        break;
    default:
        qCDebug(lcTftp) << "OPCODE_UNKNOWN";
        break;
    }
}

// RFC 1350 transfer identifiers: only the device's address counts, and once
// its first ACK has come, only the port that ACK came from.
bool Tftp::isFromDevice(const QHostAddress &sender, quint16 senderPort) const
{
    if (!sender.isEqual(transfer.serverAddress, QHostAddress::ConvertV4MappedToIPv4))
        return false;
    return !transfer.peerKnown || senderPort == transfer.peerPort;
}

void Tftp::handleAck(quint16 ackBlock, const QHostAddress &sender, quint16 senderPort)
{
    if (!isFromDevice(sender, senderPort)) {
        qCDebug(lcTftp) << "ACK from" << sender.toString() << senderPort << "is not the device's, dropped";
        noteForeignAnswer();
        return;
    }
    // Answering a repeated ACK with more data would send every later block twice.
    if (ackBlock != transfer.block) {
        qCDebug(lcTftp) << "ACK of block" << ackBlock << "while block" << transfer.block
                        << "is in flight, ignored";
        return;
    }
    if (!transfer.peerKnown) {
        transfer.peerPort = senderPort;
        transfer.peerKnown = true;
    }
    if (transfer.lastBlockSent) {
        succeedPut();
        return;
    }
    sendNextBlock();
}

void Tftp::handleError(const char *data, qint64 size, const QHostAddress &sender, quint16 senderPort)
{
    if (!isFromDevice(sender, senderPort)) {
        qCDebug(lcTftp) << "ERROR from" << sender.toString() << senderPort << "is not the device's, dropped";
        noteForeignAnswer();
        return;
    }
    failPut(OutcomeReason(
        OutcomeReason::Category::DeviceError,
        QStringLiteral("TFTP error %1: %2").arg(read16(data + 2)).arg(peerText(data + 4, size - 4))));
}

// Only worth telling while the device itself has not answered: it explains a
// put that runs out of time with nothing but such answers.
void Tftp::noteForeignAnswer()
{
    if (transfer.peerKnown)
        return;
    const std::lock_guard<std::mutex> lock(mutex);
    if (currentPut == transfer.id)
        standing.othersAnswered = true;
}

void Tftp::sendNextBlock()
{
    char data[BlockSize];
    const qint64 count = qMin<qint64>(BlockSize, transfer.totalSize - transfer.sentBytes);
    if (!source->read(transfer.sentBytes, data, count)) {
        failPut(OutcomeReason(
            OutcomeReason::Category::LocalError,
            QStringLiteral("Reading the package copy failed at byte %1").arg(transfer.sentBytes)));
        return;
    }
    ++transfer.block;
    qCDebug(lcTftp) << "send_data.block :" << transfer.block;
    transfer.sentBytes += count;
    const QByteArray packet = dataPacket(transfer.block, QByteArray::fromRawData(data, int(count)));
    if (count < BlockSize) {
        transfer.lastBlockSent = true;
    } else {
        transfer.percent
            = transfer.totalSize > 0 ? float(transfer.sentBytes) / float(transfer.totalSize) * 100 + 1 : 1;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (currentPut == transfer.id) {
            standing.deviceAnswered = true;
            standing.resending = false;
            standing.lastAdvance = std::chrono::steady_clock::now();
            ++standing.block;
            standing.percent = transfer.percent;
        }
    }
    if (!sendPacket(packet, transfer.peerPort))
        return;
    qCDebug(lcTftp) << "WRQ : " << packet.size() << " bytes had been sent!";
    emit bytesSentSig(transfer.sentBytes);

    if (transfer.lastBlockSent) {
        source.reset();
        return;
    }
    const QString text = QStringLiteral("---Put --- Block : %1 --- SendBytes : %2 ---")
                             .arg(transfer.block)
                             .arg(transfer.sentBytes);
    qCDebug(lcTftp).noquote() << text;
    emit progressSig(transfer.percent, text);
}

// Sends a new packet and waits for its answer; false when the put has failed.
bool Tftp::sendPacket(const QByteArray &packet, quint16 port)
{
    transfer.lastPacket = packet;
    transfer.lastPacketPort = port;
    transfer.retransmitWaitMs = retransmitIntervalMs;
    if (!writePacket(packet, port))
        return false;
    retransmitTimer->start(transfer.retransmitWaitMs);
    return true;
}

bool Tftp::writePacket(const QByteArray &packet, quint16 port)
{
    if (socket->writeDatagram(packet, transfer.serverAddress, port) == packet.size())
        return true;
    failSocket(QStringLiteral("Cannot send to %1 port %2").arg(transfer.serverAddress.toString()).arg(port));
    return false;
}

// The put's limit, watched by put(), is what ends an unanswered put.
void Tftp::retransmit()
{
    if (!transfer.active || !isCurrent(transfer.id)) {
        dropTransfer();
        return;
    }
    qCDebug(lcTftp) << "No ACK of block" << transfer.block << "after" << transfer.retransmitWaitMs
                    << "ms - sending it again";
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (currentPut == transfer.id)
            standing.resending = true;
    }
    if (!writePacket(transfer.lastPacket, transfer.lastPacketPort))
        return;
    transfer.retransmitWaitMs = qMin(transfer.retransmitWaitMs * 2, maxRetransmitIntervalMs.load());
    retransmitTimer->start(transfer.retransmitWaitMs);
}

void Tftp::succeedPut()
{
    const quint64 id = transfer.id;
    dropTransfer();
    if (settle(id, Outcome::Succeeded))
        emit progressSig(100, QStringLiteral("Put Finished!"));
}

// Ends the put on the socket's thread; the reason is told once, unless a
// cancel or the limit has ended the put already.
void Tftp::failPut(const OutcomeReason &reason)
{
    const quint64 id = transfer.id;
    const QString address = transfer.serverAddress.toString();
    const float percent = transfer.percent;
    dropTransfer();
    if (settle(id, Outcome::Failed, reason))
        reportFailure(address, percent, reason);
}

// A device that answers with ICMP "port unreachable" shows as a refused
// connection on the next send or receive of the socket.
void Tftp::failSocket(const QString &what)
{
    const bool refused = socket->error() == QAbstractSocket::ConnectionRefusedError;
    failPut(OutcomeReason(refused ? OutcomeReason::Category::ConnectionRefused
                                  : OutcomeReason::Category::LocalError,
                          QStringLiteral("%1: %2").arg(what, socket->errorString())));
}

bool Tftp::settle(quint64 id, Outcome result, const OutcomeReason &reason)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (currentPut != id || outcome != Outcome::Running)
        return false;
    outcome = result;
    failure = reason;
    putEnded.notify_all();
    return true;
}

void Tftp::reportFailure(const QString &address, float percent, const OutcomeReason &reason)
{
    qCWarning(lcTftp).noquote() << "Put to" << address << "failed:" << reason.text();
    emit progressSig(percent, QStringLiteral("Put Failed! ") + reason.detail());
}

void Tftp::dropTransfer()
{
    retransmitTimer->stop();
    source.reset();
    transfer.active = false;
    transfer.lastPacket.clear();
}
