/*
 * Sends a package to a device by TFTP write request, with a blocking call on one thread and the
 * socket work on another. put() leaves a numbered request under the mutex, posts beginRequestedPut
 * to the socket's thread and sleeps until an outcome is set or its time runs out. On the socket's
 * thread each matching ACK releases the next block, and a timer repeats the last packet when no
 * ACK comes. The request, its number and the outcome are shared under the mutex, while transfer
 * and source are worked on by the socket's thread alone. That thread must be running its event
 * loop, or the put can only time out.
 */
#include "transfer/tftp.h"

#include "app/logging.h"
#include "targets/ipv4address.h"
#include "upgrade/packageimage.h"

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

constexpr int MaxErrorTextLength = 200;

// Needs two readable bytes at data; handleDatagram's minimum of four covers both the opcode and
// the field after it.
quint16 read16(const char *data)
{
    return qFromBigEndian<quint16>(data);
}

// High byte first, as TFTP wants: 513 goes out as 2, 1.
void append16(QByteArray &packet, quint16 value)
{
    packet.append(char(value >> 8));
    packet.append(char(value & 0xff));
}

// The device's own text, kept printable and short: it reaches the log and the window.
QString errorText(const char *data, qint64 size)
{
    QString text;
    // The size bound matters because the text comes from the network and may lack its closing NUL;
    // a bare four-byte error packet gives an empty string.
    for (qint64 i = 0; i < size && data[i] != '\0' && text.size() < MaxErrorTextLength; ++i) {
        const QChar c = QChar::fromLatin1(data[i]);
        text.append(c.isPrint() ? c : QChar(QLatin1Char('?')));
    }
    return text;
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
    // Single shot, so every repeat is a decision of retransmit(), which arms the timer again
    // itself.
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
    // The counter is wider than a port number: a quint16 would wrap from 65535 to 0 and the loop
    // would never end.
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
    // The 9 is two opcode bytes, five for "octet" and two NULs, so the name "a.bin" makes a
    // 14-byte packet.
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

// Blocks the caller for up to limitSeconds and returns true only if the device acknowledged the
// last block. The limit also covers the time the request waits in the event queue.
bool Tftp::put(const std::shared_ptr<const PackageImage> &package, const QString &address, quint16 port,
               int limitSeconds)
{
    if (QThread::currentThread() == thread()) {
        qCWarning(lcTftp) << "put refused: it would block the thread its socket is served on";
        return false;
    }
    if (!isBound()) {
        qCWarning(lcTftp) << "put refused: no local UDP port";
        return false;
    }
    const QHostAddress serverAddress = Ipv4Address::toHostAddress(address);
    if (serverAddress.isNull()) {
        qCWarning(lcTftp) << "put refused: not an IPv4 address:" << address;
        return false;
    }
    if (limitSeconds < 1)
        return false;

    Request request;
    if (!package) {
        qCWarning(lcTftp) << "put refused: no package";
        return false;
    }
    request.package = package;
    request.serverAddress = serverAddress;
    request.serverPort = port;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // The new number retires any earlier put: its id no longer matches, so it returns false
        // when it next wakes, and its late results are ignored.
        request.id = ++currentPut;
        outcome = Outcome::Running;
        requestedPut = request;
    }
    // Asked only after the outcome is Running. A cancel() that came before that found nothing to
    // end, so its request to stop must be picked up here; this relies on the condition being set
    // before cancel() is called.
    if (abortCheck && abortCheck()) {
        qCInfo(lcTftp) << "Put cancelled before it began";
        const std::lock_guard<std::mutex> lock(mutex);
        // Another put may have taken over meanwhile, and its request must stay in place.
        if (currentPut == request.id) {
            outcome = Outcome::Failed;
            requestedPut.reset();
        }
        return false;
    }
    // QUdpSocket is not thread-safe: the write request leaves from the socket's own thread.
    QMetaObject::invokeMethod(this, "beginRequestedPut", Qt::QueuedConnection);

    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    std::unique_lock<std::mutex> lock(mutex);
    putEnded.wait_until(lock, deadline,
                        [&] { return currentPut != request.id || outcome != Outcome::Running; });
    if (currentPut != request.id)
        return false;
    if (outcome == Outcome::Running) {
        // Also tells the socket's thread to give up: isCurrent() is now false, so the next
        // datagram or timer tick drops the transfer.
        outcome = Outcome::Failed;
        qCWarning(lcTftp) << "Put to" << serverAddress.toString() << "ran out of its" << limitSeconds
                          << "seconds";
    }
    return outcome == Outcome::Succeeded;
}

// Only sets the outcome and wakes put(). The timer and the transfer belong to the socket's thread,
// which drops them at its next datagram or timeout, so this may be called from other threads.
void Tftp::cancel()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (outcome == Outcome::Running) {
        outcome = Outcome::Failed;
        qCInfo(lcTftp) << "Put cancelled";
        putEnded.notify_all();
    }
}

// The answer can be out of date as soon as the lock is released, so endPut() tests the same
// condition again under its own lock.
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
        // Taking the request out means that of two queued calls the second finds nothing, rather
        // than starting the same put twice.
        request.swap(requestedPut);
    }
    if (request)
        beginPut(*request);
}

void Tftp::beginPut(const Request &request)
{
    // The old transfer goes first even if the new request has already been cancelled, so its timer
    // cannot fire into the new one.
    dropTransfer();
    if (!isCurrent(request.id))
        return;

    transfer = Transfer();
    // Set before anything below can fail, because endPut() reports the outcome under this id.
    transfer.id = request.id;
    transfer.active = true;
    transfer.serverAddress = request.serverAddress;
    transfer.serverPort = request.serverPort;

    const QString remoteName = request.package->fileName();
    const QByteArray latinName = remoteName.toLatin1();
    // toLatin1 replaces characters it cannot hold, so converting back and comparing reveals a name
    // that would reach the device altered.
    if (remoteName.isEmpty() || QString::fromLatin1(latinName) != remoteName) {
        qCWarning(lcTftp) << "The file name cannot be sent as Latin-1:" << remoteName;
        endPut(false);
        return;
    }

    source = request.package;
    transfer.totalSize = source->size();
    qCDebug(lcTftp) << "WRQ : the size of open file : " << transfer.totalSize;

    const QByteArray packet = writeRequest(latinName);
    // TFTP answers a write request with ACK 0, which handleAck compares with transfer.block as the
    // reset above left it.
    if (!sendPacket(packet, transfer.serverPort)) {
        endPut(false);
        return;
    }
    qCDebug(lcTftp) << "WRQ : " << packet.size() << transfer.serverPort << "had been sent!";
}

void Tftp::readPendingDatagrams()
{
    // Drained to the end, since QUdpSocket does not signal readyRead again while a datagram is
    // left unread.
    while (socket->hasPendingDatagrams()) {
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = socket->readDatagram(rxBuffer, sizeof rxBuffer, &sender, &senderPort);
        if (size < 0) {
            qCWarning(lcTftp) << "Reading a datagram failed:" << socket->errorString();
            if (transfer.active)
                endPut(false);
            return;
        }
        handleDatagram(rxBuffer, size, sender, senderPort);
    }
}

void Tftp::handleDatagram(const char *data, qint64 size, const QHostAddress &sender, quint16 senderPort)
{
    // active is this thread's own view; isCurrent() adds a cancel or an expired limit set from
    // another thread.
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
    // The conversion lets an IPv4 sender reported in its IPv6-mapped form still match.
    if (!sender.isEqual(transfer.serverAddress, QHostAddress::ConvertV4MappedToIPv4))
        return false;
    return !transfer.peerKnown || senderPort == transfer.peerPort;
}

// A dropped or ignored ACK leaves the retransmit timer running, so a block that was really lost is
// still sent again.
void Tftp::handleAck(quint16 ackBlock, const QHostAddress &sender, quint16 senderPort)
{
    if (!isFromDevice(sender, senderPort)) {
        qCDebug(lcTftp) << "ACK from" << sender.toString() << senderPort << "is not the device's, dropped";
        return;
    }
    // Answering a repeated ACK with more data would send every later block twice.
    if (ackBlock != transfer.block) {
        qCDebug(lcTftp) << "ACK of block" << ackBlock << "while block" << transfer.block
                        << "is in flight, ignored";
        return;
    }
    // A TFTP server answers from a port of its own choosing, not the one the request went to. The
    // first accepted ACK fixes it, and the data packets go there.
    if (!transfer.peerKnown) {
        transfer.peerPort = senderPort;
        transfer.peerKnown = true;
    }
    // Success is declared only here, when the short final block has been acknowledged, not when it
    // was sent.
    if (transfer.lastBlockSent) {
        emit progressSig(100, QStringLiteral("Put Finished!"));
        endPut(true);
        return;
    }
    sendNextBlock();
}

void Tftp::handleError(const char *data, qint64 size, const QHostAddress &sender, quint16 senderPort)
{
    if (!isFromDevice(sender, senderPort)) {
        qCDebug(lcTftp) << "ERROR from" << sender.toString() << senderPort << "is not the device's, dropped";
        return;
    }
    const QString text = QStringLiteral("Put Failed! TFTP error %1: %2")
                             .arg(read16(data + 2))
                             .arg(errorText(data + 4, size - 4));
    qCWarning(lcTftp).noquote() << transfer.serverAddress.toString() << text;
    emit progressSig(transfer.percent, text);
    endPut(false);
}

void Tftp::sendNextBlock()
{
    char data[BlockSize];
    // When the size is an exact multiple of BlockSize, the last count is 0 and an empty block goes
    // out: the receiver knows the end only by a block shorter than full. Two full blocks are thus
    // followed by an empty third.
    const qint64 count = qMin<qint64>(BlockSize, transfer.totalSize - transfer.sentBytes);
    if (!source->read(transfer.sentBytes, data, count)) {
        qCWarning(lcTftp) << "Reading the package copy failed at" << transfer.sentBytes;
        endPut(false);
        return;
    }
    // Raised before sending, so that transfer.block names the block in flight, the one whose ACK
    // handleAck waits for.
    ++transfer.block;
    qCDebug(lcTftp) << "send_data.block :" << transfer.block;
    transfer.sentBytes += count;
    // fromRawData does not copy, but dataPacket appends the bytes to its own buffer, so the packet
    // kept for retransmission does not point into this stack array.
    const QByteArray packet = dataPacket(transfer.block, QByteArray::fromRawData(data, int(count)));
    if (!sendPacket(packet, transfer.peerPort)) {
        endPut(false);
        return;
    }
    qCDebug(lcTftp) << "WRQ : " << packet.size() << " bytes had been sent!";

    if (count < BlockSize) {
        transfer.lastBlockSent = true;
        // The package can be released already: a repeat of this block comes from lastPacket.
        source.reset();
        return;
    }
    // After 1024 of 4096 bytes this gives 25 + 1 = 26.
    transfer.percent
        = transfer.totalSize > 0 ? float(transfer.sentBytes) / float(transfer.totalSize) * 100 + 1 : 1;
    const QString text = QStringLiteral("---Put --- Block : %1 --- SendBytes : %2 ---")
                             .arg(transfer.block)
                             .arg(transfer.sentBytes);
    qCDebug(lcTftp).noquote() << text;
    emit progressSig(transfer.percent, text);
}

bool Tftp::sendPacket(const QByteArray &packet, quint16 port)
{
    // Remembered together with its port, because the write request and the data packets go to
    // different ones. The count restarts, so each packet has its own full set of retries.
    transfer.lastPacket = packet;
    transfer.lastPacketPort = port;
    transfer.retransmissions = 0;
    if (socket->writeDatagram(packet, transfer.serverAddress, port) != packet.size()) {
        qCWarning(lcTftp) << "Sending to" << transfer.serverAddress.toString() << port
                          << "failed:" << socket->errorString();
        return false;
    }
    retransmitTimer->start(retransmitIntervalMs);
    return true;
}

void Tftp::retransmit()
{
    // Even with a silent device, a cancelled put is noticed here and its timer not started again.
    if (!transfer.active || !isCurrent(transfer.id)) {
        dropTransfer();
        return;
    }
    // A packet therefore goes out at most 1 + MaxRetransmissions times, and the put fails one
    // interval after the last of them.
    if (transfer.retransmissions >= MaxRetransmissions) {
        qCWarning(lcTftp) << "No answer from" << transfer.serverAddress.toString() << "after"
                          << MaxRetransmissions << "retransmissions";
        endPut(false);
        return;
    }
    ++transfer.retransmissions;
    qCDebug(lcTftp) << "No ACK of block" << transfer.block << "- sending it again, time"
                    << transfer.retransmissions;
    const QByteArray &packet = transfer.lastPacket;
    if (socket->writeDatagram(packet, transfer.serverAddress, transfer.lastPacketPort) != packet.size()) {
        qCWarning(lcTftp) << "Sending again failed:" << socket->errorString();
        endPut(false);
        return;
    }
    retransmitTimer->start(retransmitIntervalMs);
}

void Tftp::endPut(bool succeeded)
{
    const quint64 id = transfer.id;
    // Cleaned up before the outcome is published, since put() may return and a new request may
    // follow as soon as it is woken.
    dropTransfer();
    const std::lock_guard<std::mutex> lock(mutex);
    // An outcome already set by a cancel or by the time limit stands, and a transfer that ends
    // late cannot settle a newer put.
    if (currentPut == id && outcome == Outcome::Running) {
        outcome = succeeded ? Outcome::Succeeded : Outcome::Failed;
        putEnded.notify_all();
    }
}

// Frees the transfer without reporting anything, so a put still waiting needs endPut() instead.
// Calling it again is harmless; it must run on the socket's thread, as a QTimer can only be
// stopped from its own.
void Tftp::dropTransfer()
{
    retransmitTimer->stop();
    source.reset();
    transfer.active = false;
    transfer.lastPacket.clear();
}
