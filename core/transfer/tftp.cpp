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

enum Opcode : quint16 { OpWrq = 2, OpData = 3, OpAck = 4, OpError = 5, OpOack = 6 };

// RFC 1350 and RFC 2347 error codes this client sends or acts on.
enum ErrorCode : quint16 { ErrorIllegalOperation = 4, ErrorOptionsRefused = 8 };

// The least number of blocks whose wire number wraps to 0.
constexpr qint64 FirstWrappedBlock = 65536;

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

QByteArray Tftp::writeRequest(const QByteArray &remoteName, const TftpOptions &options)
{
    const QByteArray optionBytes = options.requestBytes();
    QByteArray packet;
    packet.reserve(remoteName.size() + 9 + optionBytes.size());
    append16(packet, OpWrq);
    packet.append(remoteName);
    packet.append('\0');
    packet.append("octet");
    packet.append('\0');
    packet.append(optionBytes);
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
    TftpOptions asked = options();
    QString invalid;
    if (!asked.isValid(&invalid))
        return refuse(QStringLiteral("TFTP options: ") + invalid);
    if (asked.transferSize >= 0)
        asked.transferSize = package->size();

    Request request;
    request.package = package;
    request.serverAddress = serverAddress;
    request.serverPort = port;
    request.options = asked;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        request.id = ++currentPut;
        outcome = Outcome::Running;
        failure = OutcomeReason();
        requestedPut = request;
        standing = Standing();
        standing.lastAdvance = std::chrono::steady_clock::now();
        standing.block = 1;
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
        if (standing.block == FirstWrappedBlock)
            detail += QStringLiteral(", where the block number wraps to 0");
    } else {
        detail = QStringLiteral("No block acknowledged for %1 s, at block %2 of %3")
                     .arg(limitSeconds)
                     .arg(standing.block)
                     .arg(standing.blocks);
    }
    return OutcomeReason(OutcomeReason::Category::Silent, detail);
}

void Tftp::setOptions(const TftpOptions &options)
{
    const std::lock_guard<std::mutex> lock(mutex);
    askedOptions = options;
}

TftpOptions Tftp::options() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return askedOptions;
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
    transfer.remoteName = latinName;
    transfer.asked = request.options;
    qCDebug(lcTftp) << "WRQ : the size of open file : " << transfer.totalSize;
    sendRequest();
}

// The write request, first or again after the device refused its options.
void Tftp::sendRequest()
{
    transfer.request = writeRequest(transfer.remoteName, transfer.asked);
    if (!transfer.asked.isEmpty() && transfer.request.size() > TftpOptions::MaxRequestBytes) {
        failPut(OutcomeReason(OutcomeReason::Category::LocalError,
                              QStringLiteral("The write request with its options exceeds %1 bytes")
                                  .arg(TftpOptions::MaxRequestBytes)));
        return;
    }
    transfer.negotiating = true;
    transfer.retransmitWaitMs = retransmitIntervalMs;
    if (!writePacket(transfer.request, transfer.serverPort))
        return;
    retransmitTimer->start(transfer.retransmitWaitMs);
    qCDebug(lcTftp) << "WRQ : " << transfer.request.size() << transfer.serverPort << "had been sent!";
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
    // An OACK that grants nothing is its opcode alone; every other packet has 4 bytes or more.
    const quint16 opcode = size >= 2 ? read16(data) : 0;
    if (size < 4 && !(opcode == OpOack && size == 2)) {
        qCDebug(lcTftp) << "OPCODE_UNKNOWN"
                        << "short datagram of" << size << "bytes";
        return;
    }
    switch (opcode) {
    case OpOack:
        handleOack(data + 2, size - 2, sender, senderPort);
        break;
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
    if (!transfer.negotiating) {
        acknowledgeBlocks(ackBlock);
        return;
    }
    if (ackBlock != 0) {
        qCDebug(lcTftp) << "ACK of block" << ackBlock << "to the write request, ignored";
        return;
    }
    // RFC 2347: a plain ACK 0 to a request with options means none of them holds.
    if (transfer.optionsRefused)
        emit negotiatedSig(QStringLiteral("no options (refused with error 8)"));
    else if (!transfer.asked.isEmpty())
        emit negotiatedSig(QStringLiteral("no options (plain ACK)"));
    startSending(BlockSize, 1, senderPort);
}

void Tftp::handleOack(const char *data, qint64 size, const QHostAddress &sender, quint16 senderPort)
{
    if (!isFromDevice(sender, senderPort)) {
        qCDebug(lcTftp) << "OACK from" << sender.toString() << senderPort << "is not the device's, dropped";
        noteForeignAnswer();
        return;
    }
    const QByteArray oack(data, int(size));
    if (!transfer.negotiating) {
        // A device that missed the first window sends its OACK again, as it
        // would any unanswered packet; the window goes again on its own timer.
        if (transfer.acked == 0 && oack == transfer.acceptedOack) {
            qCDebug(lcTftp) << "Repeated OACK before the first block was acknowledged, ignored";
            return;
        }
        rejectAnswer(ErrorIllegalOperation, QStringLiteral("OACK after the transfer began"), senderPort);
        return;
    }
    if (transfer.asked.isEmpty()) {
        rejectAnswer(ErrorOptionsRefused, QStringLiteral("OACK to a request without options"), senderPort);
        return;
    }
    TftpOptions granted;
    QString why;
    if (!TftpOptions::fromAcknowledgement(data, size, transfer.asked, &granted, &why)) {
        // RFC 2347: a client that rejects an OACK says so with ERROR 8.
        rejectAnswer(ErrorOptionsRefused, why, senderPort);
        return;
    }
    transfer.acceptedOack = oack;
    const QString text = granted.isEmpty() ? QStringLiteral("no options (empty OACK)") : granted.text();
    qCDebug(lcTftp).noquote() << "Options of" << transfer.serverAddress.toString() << ":" << text;
    emit negotiatedSig(text);
    startSending(granted.usedBlockSize(), granted.usedWindowSize(), senderPort);
}

void Tftp::handleError(const char *data, qint64 size, const QHostAddress &sender, quint16 senderPort)
{
    if (!isFromDevice(sender, senderPort)) {
        qCDebug(lcTftp) << "ERROR from" << sender.toString() << senderPort << "is not the device's, dropped";
        noteForeignAnswer();
        return;
    }
    const quint16 code = read16(data + 2);
    const QString text = peerText(data + 4, size - 4);
    // RFC 2347: a device that refuses the options ends that request with
    // ERROR 8; the same request without them is one it may take.
    if (transfer.negotiating && code == ErrorOptionsRefused && !transfer.asked.isEmpty()) {
        qCInfo(lcTftp).noquote() << QStringLiteral(
                                        "%1 refused the TFTP options (%2); asking again without them")
                                        .arg(transfer.serverAddress.toString(), text);
        transfer.asked = TftpOptions();
        transfer.optionsRefused = true;
        retransmitTimer->stop();
        sendRequest();
        return;
    }
    failPut(OutcomeReason(OutcomeReason::Category::DeviceError,
                          QStringLiteral("TFTP error %1: %2").arg(code).arg(text)));
}

// The device's answer breaks the protocol: it is told why, and the put fails.
void Tftp::rejectAnswer(quint16 code, const QString &why, quint16 port)
{
    QByteArray packet;
    append16(packet, OpError);
    append16(packet, code);
    packet.append(why.toLatin1().left(Tftp::MaxPeerTextBytes));
    packet.append('\0');
    socket->writeDatagram(packet, transfer.serverAddress, port);
    failPut(OutcomeReason(OutcomeReason::Category::DeviceError, why));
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

// The device's first answer sets the block size, the window and its port.
void Tftp::startSending(int blockSize, int windowSize, quint16 peerPort)
{
    transfer.negotiating = false;
    transfer.peerPort = peerPort;
    transfer.peerKnown = true;
    transfer.blockSize = blockSize;
    transfer.windowSize = windowSize;
    transfer.blocks = transfer.totalSize / blockSize + 1;
    transfer.packet.reserve(4 + blockSize);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (currentPut == transfer.id)
            standing.blocks = transfer.blocks;
    }
    noteAdvance();
    sendWindow(true);
}

// RFC 7440: the ACK of block k says every block up to k arrived; a window
// that ended short of k (a block was lost) goes on from k + 1. An ACK of no
// block in flight, a repeated one included, moves nothing: answering it would
// send blocks twice. A window is at most 64 blocks, so the 16-bit number of
// an ACK names one block in flight without doubt, across the wrap too.
void Tftp::acknowledgeBlocks(quint16 ackBlock)
{
    const qint64 ahead = quint16(ackBlock - quint16(transfer.acked));
    if (ahead == 0 || ahead > transfer.sent - transfer.acked) {
        qCDebug(lcTftp) << "ACK of block" << ackBlock << "while blocks" << transfer.acked + 1 << "to"
                        << transfer.sent << "are in flight, ignored";
        return;
    }
    transfer.acked += ahead;
    if (transfer.acked == transfer.blocks) {
        succeedPut();
        return;
    }
    noteAdvance();
    sendWindow(true);
}

void Tftp::noteAdvance()
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (currentPut == transfer.id) {
        standing.deviceAnswered = true;
        standing.resending = false;
        standing.lastAdvance = std::chrono::steady_clock::now();
        standing.block = transfer.acked + 1;
    }
}

// Sends the window after the last acknowledged block and waits for its ACK.
// A fresh window follows an ACK and waits the first interval again.
void Tftp::sendWindow(bool fresh)
{
    if (fresh)
        transfer.retransmitWaitMs = retransmitIntervalMs;
    const qint64 sentBefore = transfer.sent;
    const qint64 last = qMin(transfer.acked + transfer.windowSize, transfer.blocks);
    for (qint64 block = transfer.acked + 1; block <= last; ++block) {
        if (!sendBlock(block, block == transfer.acked + 1)) {
            if (!transfer.active)
                return;
            break;
        }
        transfer.sent = qMax(transfer.sent, block);
    }
    retransmitTimer->start(transfer.retransmitWaitMs);
    reportSent(sentBefore);
}

// False when the block did not leave. Only a window's first block that cannot
// be sent fails the put: a full send buffer may refuse the later ones, which
// the device then misses and the window sends again.
bool Tftp::sendBlock(qint64 block, bool firstOfWindow)
{
    const qint64 offset = (block - 1) * transfer.blockSize;
    const qint64 count = qMin<qint64>(transfer.blockSize, transfer.totalSize - offset);
    QByteArray &packet = transfer.packet;
    packet.resize(int(4 + count));
    char *header = packet.data();
    header[0] = char(OpData >> 8);
    header[1] = char(OpData & 0xff);
    qToBigEndian<quint16>(quint16(block), header + 2);
    if (!source->read(offset, packet.data() + 4, count)) {
        failPut(OutcomeReason(OutcomeReason::Category::LocalError,
                              QStringLiteral("Reading the package copy failed at byte %1").arg(offset)));
        return false;
    }
    qCDebug(lcTftp) << "send_data.block :" << quint16(block);
    if (socket->writeDatagram(packet, transfer.serverAddress, transfer.peerPort) == packet.size())
        return true;
    if (firstOfWindow) {
        failSocket(QStringLiteral("Cannot send to %1 port %2")
                       .arg(transfer.serverAddress.toString())
                       .arg(transfer.peerPort));
        return false;
    }
    qCDebug(lcTftp) << "Block" << block << "not sent:" << socket->errorString() << "- the window ends here";
    return false;
}

// Progress once per window, as far as it reached beyond what had left before.
void Tftp::reportSent(qint64 sentBefore)
{
    if (transfer.sent <= sentBefore)
        return;
    const qint64 sentBytes = qMin(transfer.sent * transfer.blockSize, transfer.totalSize);
    const bool lastSent = transfer.sent == transfer.blocks;
    if (!lastSent)
        transfer.percent
            = transfer.totalSize > 0 ? float(sentBytes) / float(transfer.totalSize) * 100 + 1 : 1;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (currentPut == transfer.id)
            standing.percent = transfer.percent;
    }
    qCDebug(lcTftp) << "WRQ : blocks up to" << transfer.sent << "had been sent!";
    emit bytesSentSig(sentBytes);
    if (lastSent)
        return;
    const QString text = QStringLiteral("---Put --- Block : %1 --- SendBytes : %2 ---")
                             .arg(quint16(transfer.sent))
                             .arg(sentBytes);
    qCDebug(lcTftp).noquote() << text;
    emit progressSig(transfer.percent, text);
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
    qCDebug(lcTftp) << "No answer after" << transfer.retransmitWaitMs << "ms - sending"
                    << (transfer.negotiating ? "the request" : "the window") << "again";
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (currentPut == transfer.id)
            standing.resending = true;
    }
    transfer.retransmitWaitMs = qMin(transfer.retransmitWaitMs * 2, maxRetransmitIntervalMs.load());
    if (!transfer.negotiating) {
        sendWindow(false);
        return;
    }
    if (!writePacket(transfer.request, transfer.serverPort))
        return;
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
    transfer.request.clear();
    transfer.packet = QByteArray();
}

#include "moc_tftp.cpp"
