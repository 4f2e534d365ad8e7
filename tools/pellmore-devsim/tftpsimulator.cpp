/*
 * Plays a device that takes files by TFTP write request on a loopback address, with at most one
 * configured fault bending its behaviour. start() has to succeed first: it checks the settings and
 * binds the request port. A request read there is refused, ignored or turned into a Session with
 * its own socket and idle timer, whose DATA blocks handleData() writes to a QSaveFile and commits
 * at the first short block, before the last ACK. The sockets share the fault setting, the datagram
 * counter and the away flag. A stored file's session stays listed for a while to answer repeats.
 */
#include "tftpsimulator.h"

#include "devsimlog.h"

#include "core/addresses/ipv4address.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <limits>

namespace {

// There is no opcode for a read request: on the request port anything but OpWrq fails in
// readWriteRequest() and is answered as an illegal operation.
enum Opcode : quint16 { OpWrq = 2, OpData = 3, OpAck = 4, OpError = 5, OpOack = 6 };
enum ErrorCode : quint16 { ErrorIllegalOperation = 4, ErrorOptionsRefused = 8 };
// Larger than any UDP payload can be, so a read into a buffer of this size never cuts a datagram
// short.
constexpr int MaxDatagram = 65536;

// These names must stay in lower case, because readOption() compares them with a lower-cased key.
const QByteArray BlockSizeName = QByteArrayLiteral("blksize");
const QByteArray WindowSizeName = QByteArrayLiteral("windowsize");
const QByteArray TransferSizeName = QByteArrayLiteral("tsize");

// A write request as read off the wire. Options this device does not know
// are only counted: RFC 2347 leaves them out of the OACK.
struct WriteRequest
{
    QString fileName;
    QByteArray mode;
    // True for unknown options too, so refuse-options also turns away a request that carries
    // nothing this device knows.
    bool hasOptions = false;
    TftpSimulator::Options asked;
    // Why a known option cannot be granted; the request is refused with ERROR 8.
    QString optionError;
};

// Does no bounds check: the caller must know that at least at + 2 bytes are there. Both callers
// that read the opcode test for four bytes first, which also covers the block number at offset 2.
quint16 read16(const QByteArray &datagram, int at)
{
    return qFromBigEndian<quint16>(datagram.constData() + at);
}

// Builds the four bytes that are a whole ACK or the head of an ERROR, in network byte order:
// packet16(OpAck, 1) gives 00 04 00 01.
QByteArray packet16(quint16 opcode, quint16 value)
{
    QByteArray packet(4, '\0');
    qToBigEndian<quint16>(opcode, packet.data());
    qToBigEndian<quint16>(value, packet.data() + 2);
    return packet;
}

// Reads one option into request->asked; a bad value of a known option sets optionError.
void readOption(const QByteArray &name, const QByteArray &valueText, WriteRequest *request)
{
    request->hasOptions = true;
    const QByteArray key = name.toLower(); // option names are case-insensitive
    TftpSimulator::Options &asked = request->asked;
    qint64 least = 0;
    qint64 most = 0;
    // Whether the option was already read from this request. Zero marks an unasked block or window
    // size, as neither may be zero, but tsize 0 is a valid value, so there a negative number means
    // unasked.
    bool seen = false;
    if (key == BlockSizeName) {
        least = TftpSimulator::MinBlockSize;
        most = TftpSimulator::MaxBlockSize;
        seen = asked.blockSize != 0;
    } else if (key == WindowSizeName) {
        least = 1;
        most = TftpSimulator::MaxWindowSize;
        seen = asked.windowSize != 0;
    } else if (key == TransferSizeName) {
        most = std::numeric_limits<qint64>::max();
        seen = asked.transferSize >= 0;
    } else {
        return;
    }
    // The first bad option decides the reason sent to the client; later ones cannot overwrite it.
    if (!request->optionError.isEmpty())
        return;
    // The range is checked on the 64-bit value before it is narrowed to int, so a huge number is
    // refused instead of wrapping into the permitted range.
    qint64 value = 0;
    if (seen)
        request->optionError = QStringLiteral("%1 named twice").arg(QString::fromLatin1(key));
    else if (!TftpOptions::readValue(valueText, &value))
        request->optionError = QStringLiteral("%1 is not a number").arg(QString::fromLatin1(key));
    else if (value < least || value > most)
        request->optionError = QStringLiteral("%1 %2 lies outside %3 to %4")
                                   .arg(QString::fromLatin1(key))
                                   .arg(value)
                                   .arg(least)
                                   .arg(most);
    else if (key == BlockSizeName)
        asked.blockSize = int(value);
    else if (key == WindowSizeName)
        asked.windowSize = int(value);
    else
        asked.transferSize = value;
}

// The one place a request is read: opcode, name NUL mode NUL, then name NUL
// value NUL per option. False with the reason when it is not a write request.
bool readWriteRequest(const QByteArray &datagram, WriteRequest *request, QString *error)
{
    if (datagram.size() < 4 || read16(datagram, 0) != OpWrq) {
        *error = QStringLiteral("not a write request");
        return false;
    }
    if (!datagram.endsWith('\0')) {
        *error = QStringLiteral("the request does not end with a NUL byte");
        return false;
    }
    // Cuts off the two opcode bytes and the final NUL, which would otherwise add an empty field at
    // the end. A 14-byte request for a.bin in octet mode leaves 11 bytes and splits into two
    // fields; one option makes it four. An odd count therefore means a name without its value.
    const QList<QByteArray> fields = datagram.mid(2, datagram.size() - 3).split('\0');
    if (fields.size() < 2) {
        *error = QStringLiteral("the request has no mode");
        return false;
    }
    if (fields.size() % 2 != 0) {
        *error = QStringLiteral("an option of the request has no value");
        return false;
    }
    request->fileName = QString::fromLatin1(fields.at(0));
    // Lower-cased here so that handleRequest() can compare with "octet" however the client spelled
    // it.
    request->mode = fields.at(1).toLower();
    for (int i = 2; i < fields.size(); i += 2)
        readOption(fields.at(i), fields.at(i + 1), request);
    return true;
}

// Not built with packet16(), since an OACK has no number between its opcode and its options.
QByteArray oackPacket(const TftpSimulator::Options &granted)
{
    QByteArray packet(2, '\0');
    qToBigEndian<quint16>(OpOack, packet.data());
    return packet + granted.requestBytes();
}

// openSession() joins the name to rootDir, so empty names, the two dot entries and names with
// either kind of slash are turned down before that.
bool isBareName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

} // namespace

// One transfer, from its accepted request until closeSession(). It is held by pointer in sessions,
// and the socket and timer callbacks capture its address, so it must not move or be freed while
// they are connected.
struct TftpSimulator::Session
{
    // The socket and the idle timer are children of the simulator, not owned by this struct;
    // closeSession() has to schedule their deletion.
    QUdpSocket *socket = nullptr;
    QTimer *idle = nullptr;
    QHostAddress peer;
    quint16 peerPort = 0;
    // QSaveFile writes to a temporary file, so a file already stored under that name is untouched
    // until commit().
    std::unique_ptr<QSaveFile> file;
    // Starts at 0, which makes block 1 the first one expected.
    quint16 lastBlock = 0;
    int blockSize = TftpOptions::DefaultBlockSize;
    int windowSize = TftpOptions::DefaultWindowSize;
    // Blocks taken in order since the last ACK.
    int inWindow = 0;
    // Set once the last block has been written. The session then only answers repeats, and when it
    // closes it reports nothing more, because its report has already gone out.
    bool complete = false;
    Report report;
};

// The byte count is given only for a stored file; a transfer that broke off shows 0, whatever had
// arrived by then.
QString TftpSimulator::Report::toLine() const
{
    QString line = QStringLiteral("tftp %1 WRQ \"%2\" (%3 bytes): %4, %5 DATA, %6 repeated, %7 bytes stored")
                       .arg(peer, fileName)
                       .arg(writeRequest.size())
                       .arg(outcome)
                       .arg(dataPackets)
                       .arg(repeatedData)
                       .arg(outcome == QLatin1String("stored") ? bytes : 0);
    if (!granted.isEmpty())
        line += QStringLiteral(", granted ") + granted.text();
    return line;
}

// Keeps the settings as text only; they are checked in start(), which can fail and leave its
// reason in error.
TftpSimulator::TftpSimulator(const QString &address, const QString &rootDir, const QString &faultMode,
                             QObject *parent)
    : QObject(parent)
    , addressText(address)
    , rootDir(rootDir)
    , faultText(faultMode)
{
    // Lets a Report travel through queued signal connections.
    qRegisterMetaType<TftpSimulator::Report>();
}

// Defined here because destroying the owned sessions needs the complete Session type, which only
// this source file has.
TftpSimulator::~TftpSimulator() = default;

// Also quoted in the error for an unknown mode, so a mode added to parseFault() belongs in this
// list as well.
QString TftpSimulator::faultModes()
{
    return QStringLiteral(
        "error-on-wrq, error-on-last, no-last-ack, drop-every:K, dup-ack, silent, ignore-wrq:N, "
        "ignore-options, refuse-options, smaller-options, reply-delay:MS");
}

bool TftpSimulator::start()
{
    if (!parseSettings())
        return false;
    socket = new QUdpSocket(this);
    if (!socket->bind(listenAddress, Port)) {
        error = QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(listenAddress.toString())
                    .arg(Port)
                    .arg(socket->errorString());
        // The error text above is taken from the socket, so it has to be built before the socket
        // is deleted.
        delete socket;
        socket = nullptr;
        return false;
    }
    connect(socket, &QUdpSocket::readyRead, this, &TftpSimulator::readRequests);
    return true;
}

bool TftpSimulator::parseSettings()
{
    listenAddress = Ipv4Address::toHostAddress(addressText);
    if (listenAddress.isNull()) {
        error = QStringLiteral("not an IPv4 address: %1").arg(addressText);
        return false;
    }
    if (!listenAddress.isInSubnet(QHostAddress::LocalHost, 8)) {
        error
            = QStringLiteral("refusing %1: simulated devices listen on loopback addresses (127.0.0.0/8) only")
                  .arg(listenAddress.toString());
        return false;
    }
    if (!QFileInfo(rootDir).isDir()) {
        error = QStringLiteral("not a directory: %1").arg(rootDir);
        return false;
    }
    return parseFault();
}

bool TftpSimulator::parseFault()
{
    static const QLatin1String dropPrefix("drop-every:");
    static const QLatin1String ignorePrefix("ignore-wrq:");
    static const QLatin1String delayPrefix("reply-delay:");
    // Exactly one mode is taken, matched with its case. The modes with a number store it first and
    // set fault only when it was valid.
    const QString mode = faultText.trimmed();
    if (mode.isEmpty() || mode == QLatin1String("none"))
        fault = Fault::None;
    else if (mode == QLatin1String("error-on-wrq"))
        fault = Fault::ErrorOnWrq;
    else if (mode == QLatin1String("error-on-last"))
        fault = Fault::ErrorOnLast;
    else if (mode == QLatin1String("no-last-ack"))
        fault = Fault::NoLastAck;
    else if (mode == QLatin1String("dup-ack"))
        fault = Fault::DupAck;
    else if (mode == QLatin1String("silent"))
        fault = Fault::Silent;
    else if (mode == QLatin1String("ignore-options"))
        fault = Fault::IgnoreOptions;
    else if (mode == QLatin1String("refuse-options"))
        fault = Fault::RefuseOptions;
    else if (mode == QLatin1String("smaller-options"))
        fault = Fault::SmallerOptions;
    else if (mode.startsWith(dropPrefix)) {
        if (!parseCount(mode, dropPrefix, QStringLiteral("a count"), &dropEvery))
            return false;
        fault = Fault::DropEvery;
    } else if (mode.startsWith(ignorePrefix)) {
        if (!parseCount(mode, ignorePrefix, QStringLiteral("a count"), &requestsToIgnore))
            return false;
        fault = Fault::IgnoreWrq;
    } else if (mode.startsWith(delayPrefix)) {
        // reply() acts on this number rather than on fault; zero, meaning no delay, cannot be
        // given here since parseCount() wants at least 1.
        if (!parseCount(mode, delayPrefix, QStringLiteral("milliseconds"), &replyDelayMs))
            return false;
        fault = Fault::ReplyDelay;
    } else {
        error = QStringLiteral("unknown fault mode \"%1\" (known: %2)").arg(mode, faultModes());
        return false;
    }
    return true;
}

// "name:N" with N >= 1; false with the reason otherwise.
bool TftpSimulator::parseCount(const QString &mode, const QLatin1String &prefix, const QString &unit,
                               int *count)
{
    bool ok = false;
    *count = mode.mid(prefix.size()).toInt(&ok);
    // Requiring at least 1 also keeps dropsNext() from dividing by zero.
    if (ok && *count >= 1)
        return true;
    // chopped(1) takes the colon off the prefix: "drop-every:0" yields "drop-every needs a count
    // of 1 or more: drop-every:0".
    error = QStringLiteral("%1 needs %2 of 1 or more: %3").arg(QString(prefix).chopped(1), unit, mode);
    return false;
}

// Drops every K-th datagram received, but never the same packet twice in a
// row, so that a client's retransmission always gets through.
bool TftpSimulator::dropsNext(const QByteArray &datagram, quint16 senderPort)
{
    // Counts the datagrams of the request port and of all sessions together. With drop-every:3 the
    // 3rd, 6th and 9th are candidates, whichever client sent them.
    ++received;
    if (fault != Fault::DropEvery || received % quint64(dropEvery) != 0)
        return false;
    // The first four bytes hold the opcode and, for DATA, the block number; the port tells clients
    // apart. With drop-every:1, block 1 is dropped, its repeat matches lastDropped and passes, and
    // then block 2 is dropped.
    const QByteArray key = datagram.left(4) + QByteArray::number(senderPort);
    if (key == lastDropped)
        return false;
    lastDropped = key;
    return true;
}

void TftpSimulator::setPresent(bool present)
{
    away = !present;
    if (present)
        return;
    // closeSession() erases from sessions, so the loop that closes them runs over a copy of the
    // pointers.
    std::vector<Session *> open;
    for (const auto &session : sessions)
        open.push_back(session.get());
    for (Session *session : open) {
        // A complete session has been reported as stored already; only an unfinished one is
        // reported as cut off.
        if (session->complete)
            closeSession(session);
        else
            endSession(session, QStringLiteral("device went away"));
    }
}

void TftpSimulator::readAndDrop(QUdpSocket *from)
{
    // Reading with no buffer discards the datagram. It must still be read, since QUdpSocket does
    // not signal readyRead again while one is left waiting.
    while (from->hasPendingDatagrams())
        from->readDatagram(nullptr, 0);
}

void TftpSimulator::readRequests()
{
    // The port stays bound while the device is away. What arrives is thrown out at once, so no
    // stale request is answered after its return.
    if (away) {
        readAndDrop(socket);
        return;
    }
    while (socket->hasPendingDatagrams()) {
        QByteArray datagram(MaxDatagram, Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (size < 0)
            return;
        datagram.truncate(int(size));
        if (!dropsNext(datagram, senderPort))
            handleRequest(datagram, sender, senderPort);
    }
}

void TftpSimulator::handleRequest(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort)
{
    Report report;
    report.peer = QStringLiteral("%1:%2").arg(sender.toString()).arg(senderPort);
    report.writeRequest = datagram;

    WriteRequest request;
    QString why;
    if (!readWriteRequest(datagram, &request, &why)) {
        if (DevsimLog::timestamps)
            DevsimLog::print(QStringLiteral("tftp %1: %2").arg(report.peer, why));
        // A silent device answers nothing at all, not even a malformed request, but the report is
        // still made.
        if (fault != Fault::Silent)
            sendError(socket, ErrorIllegalOperation, "Illegal TFTP operation", sender, senderPort);
        report.outcome = QStringLiteral("bad request");
        // The local variable hides the method of the same name, hence this->.
        this->report(report);
        return;
    }
    report.fileName = request.fileName;

    bool ignored = fault == Fault::Silent;
    // Counts down over the life of the simulator, not per client: with ignore-wrq:2 the first two
    // well-formed requests go unanswered and the third is served.
    if (fault == Fault::IgnoreWrq && requestsToIgnore > 0) {
        --requestsToIgnore;
        ignored = true;
    }
    if (ignored) {
        report.outcome = QStringLiteral("ignored");
        this->report(report);
        return;
    }
    if (Session *session = findSession(sender, senderPort)) {
        // A stored file's session only lingers to answer a repeated last
        // block; a request from the same port is a new put, as a server that
        // forks per request would see it.
        if (session->complete) {
            // Frees the old session, then falls through so that the request is handled like a
            // first one.
            closeSession(session);
        } else {
            // The client did not see our answer to its request.
            if (session->report.dataPackets == 0)
                answerRequest(session);
            return;
        }
    }
    if (request.mode != "octet") {
        sendError(socket, 0, "Only octet mode is served", sender, senderPort);
        report.outcome = QStringLiteral("bad request");
        this->report(report);
        return;
    }
    if (!isBareName(report.fileName) || fault == Fault::ErrorOnWrq) {
        sendError(socket, 2, "Access violation", sender, senderPort);
        report.outcome = QStringLiteral("refused");
        this->report(report);
        return;
    }
    // A device that never heard of options reads the request up to its mode.
    if (fault != Fault::IgnoreOptions && request.hasOptions) {
        // refuse-options objects to any option; otherwise only a bad value of a known one is
        // refused. In ignore-options this block is skipped, granted stays empty, and the client
        // gets a plain ACK 0.
        if (fault == Fault::RefuseOptions)
            why = QStringLiteral("Options are not served");
        else
            why = request.optionError;
        if (!why.isEmpty()) {
            sendError(socket, ErrorOptionsRefused, why.toLatin1(), sender, senderPort);
            report.outcome = QStringLiteral("options refused");
            this->report(report);
            return;
        }
        report.granted = grant(request.asked);
    }
    openSession(report, sender, senderPort);
}

// What the OACK grants: as asked, or in smaller-options half of it; tsize is
// the size of the file to come, echoed (RFC 2349).
TftpSimulator::Options TftpSimulator::grant(const Options &asked) const
{
    Options granted = asked;
    // Options that were not asked for stay at zero and so are not granted. A block size of 1024
    // becomes 512; a window of 1 would halve to 0 and is held at 1.
    if (fault == Fault::SmallerOptions) {
        if (granted.blockSize > 0)
            granted.blockSize = std::max(MinBlockSize, granted.blockSize / 2);
        if (granted.windowSize > 0)
            granted.windowSize = std::max(1, granted.windowSize / 2);
    }
    return granted;
}

void TftpSimulator::openSession(Report report, const QHostAddress &sender, quint16 senderPort)
{
    auto session = std::make_unique<Session>();
    session->peer = sender;
    session->peerPort = senderPort;
    session->file = std::make_unique<QSaveFile>(QDir(rootDir).filePath(report.fileName));
    session->report = report;
    // The granted sizes count, not the ones asked for: handleData() recognises the last block by
    // comparing its length with this block size.
    session->blockSize = report.granted.usedBlockSize();
    session->windowSize = report.granted.usedWindowSize();
    // Each transfer gets a port of its own, its transfer identifier.
    session->socket = new QUdpSocket(this);
    // Binding to port 0 lets the system pick a free port. On failure the socket is deleted by
    // hand, while the unfinished file goes with the session, and the error leaves from the request
    // port because the session has none.
    if (!session->file->open(QIODevice::WriteOnly) || !session->socket->bind(listenAddress, 0)) {
        delete session->socket;
        sendError(socket, 2, "Cannot store the file", sender, senderPort);
        report.outcome = QStringLiteral("refused");
        this->report(report);
        return;
    }
    session->idle = new QTimer(this);
    session->idle->setSingleShot(true);
    // Moving the unique_ptr into sessions does not move the Session itself, so this pointer stays
    // valid for the callbacks until closeSession().
    Session *raw = session.get();
    connect(session->socket, &QUdpSocket::readyRead, this, [this, raw] { readSession(raw); });
    connect(session->idle, &QTimer::timeout, this, [this, raw] {
        if (raw->complete)
            closeSession(raw);
        else
            endSession(raw, QStringLiteral("timed out"));
    });
    sessions.push_back(std::move(session));
    raw->idle->start(SessionIdleMs);
    if (DevsimLog::timestamps)
        DevsimLog::print(QStringLiteral("tftp %1 WRQ \"%2\": started").arg(report.peer, report.fileName));
    answerRequest(raw);
}

// RFC 2347: an OACK when something was granted, else the plain ACK 0, even to
// a request that asked only for options this device does not know.
void TftpSimulator::answerRequest(Session *session)
{
    if (session->report.granted.isEmpty())
        ack(session->socket, 0, session->peer, session->peerPort);
    else
        reply(session->socket, oackPacket(session->report.granted), session->peer, session->peerPort);
}

// Address and port together identify the client, so one host can run several transfers at once.
// The pointer is still owned by sessions.
TftpSimulator::Session *TftpSimulator::findSession(const QHostAddress &peer, quint16 peerPort) const
{
    for (const auto &session : sessions) {
        if (session->peer == peer && session->peerPort == peerPort)
            return session.get();
    }
    return nullptr;
}

void TftpSimulator::readSession(Session *session)
{
    if (away) {
        readAndDrop(session->socket);
        return;
    }
    while (session->socket->hasPendingDatagrams()) {
        QByteArray datagram(MaxDatagram, Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size
            = session->socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (size < 0)
            return;
        datagram.truncate(int(size));
        if (dropsNext(datagram, senderPort))
            continue;
        // A stranger gets an error, but the transfer goes on, and its idle timer is not restarted
        // by the stray packet.
        if (sender != session->peer || senderPort != session->peerPort) {
            sendError(session->socket, 5, "Unknown transfer ID", sender, senderPort);
            continue;
        }
        session->idle->start(SessionIdleMs);
        if (datagram.size() < 4 || read16(datagram, 0) != OpData)
            continue;
        // The session has been freed by now, so even the loop condition must not touch it again.
        if (!handleData(session, datagram))
            return;
    }
}

// Returns false when the session has ended and is gone.
bool TftpSimulator::handleData(Session *session, const QByteArray &datagram)
{
    const quint16 block = read16(datagram, 2);
    const int payload = datagram.size() - 4;
    // A file whose size is a multiple of the block size ends with an empty block: 1024 bytes at
    // 512 per block arrive as 512, 512 and 0.
    const bool last = payload < session->blockSize;

    // The 16-bit block number rolls over: the block after 65535 is 0.
    if (session->complete || block != quint16(session->lastBlock + 1)) {
        // The sum is computed as int, so without the cast to quint16 the block after 65535 would
        // be expected as 65536, which no packet can carry.
        handleOutOfOrder(session, block);
        return true;
    }
    if (payload > session->blockSize) {
        sendError(session->socket, ErrorIllegalOperation, "Block larger than the block size", session->peer,
                  session->peerPort);
        endSession(session,
                   QStringLiteral("block of %1 bytes, more than %2").arg(payload).arg(session->blockSize));
        return false;
    }

    ++session->report.dataPackets;
    // Fails before the write, and endSession() discards the temporary file, so nothing is stored
    // although all earlier blocks were acknowledged.
    if (last && fault == Fault::ErrorOnLast) {
        sendError(session->socket, 3, "Disk full or allocation exceeded", session->peer, session->peerPort);
        endSession(session, QStringLiteral("error on last block"));
        return false;
    }
    session->file->write(datagram.constData() + 4, payload);
    session->report.bytes += payload;
    session->lastBlock = block;
    if (!last) {
        // RFC 7440: one ACK per window, for its last block.
        if (++session->inWindow == session->windowSize) {
            // With a window of 4 and a file of 10 blocks, ACKs go out for blocks 4 and 8 here;
            // block 10 is short and gets its ACK below.
            session->inWindow = 0;
            ack(session->socket, block, session->peer, session->peerPort);
        }
        return true;
    }
    session->complete = true;
    // The commit comes before the last ACK, so a client that sees the ACK can rely on the file
    // being in place.
    if (!session->file->commit()) {
        sendError(session->socket, 3, "Disk full or allocation exceeded", session->peer, session->peerPort);
        endSession(session, QStringLiteral("refused"));
        return false;
    }
    session->report.outcome = QStringLiteral("stored");
    report(session->report);
    // upgraded() normally follows the last ACK out of reply(). In no-last-ack there is no such
    // ACK, so it is emitted directly.
    if (fault != Fault::NoLastAck)
        ack(session->socket, block, session->peer, session->peerPort, true);
    else
        emit upgraded();
    return true;
}

// A block that is not the next one. In lock-step only a repeat of the block
// last stored means anything: the client missed our ACK. Under a window, RFC
// 7440 has the receiver acknowledge the last block in order, from which the
// client sends its window again; the window is counted afresh from there.
void TftpSimulator::handleOutOfOrder(Session *session, quint16 block)
{
    // lastBlock is 0 before any data, so without the count a stray block 0 would pass for a
    // repeat.
    const bool repeat = block == session->lastBlock && session->report.dataPackets > 0;
    if (session->windowSize == 1 && !repeat)
        return;
    // After completion the report has been issued, so its counters are left alone.
    if (!session->complete) {
        ++session->report.dataPackets;
        ++session->report.repeatedData;
    }
    session->inWindow = 0;
    if (!(session->complete && fault == Fault::NoLastAck))
        ack(session->socket, session->lastBlock, session->peer, session->peerPort);
}

void TftpSimulator::ack(QUdpSocket *from, quint16 block, const QHostAddress &to, quint16 port,
                        bool lastOfFile)
{
    const QByteArray packet = packet16(OpAck, block);
    // The first copy goes out without lastOfFile, so that upgraded() is emitted once and not
    // twice.
    if (fault == Fault::DupAck)
        reply(from, packet, to, port);
    reply(from, packet, to, port, lastOfFile);
}

// Every ACK and OACK leaves here; in reply-delay late, by a timer on the
// session's socket, so that a session that ends takes its late answers with it.
void TftpSimulator::reply(QUdpSocket *from, const QByteArray &packet, const QHostAddress &to, quint16 port,
                          bool lastOfFile)
{
    if (replyDelayMs == 0) {
        from->writeDatagram(packet, to, port);
        if (lastOfFile)
            emit upgraded();
        return;
    }
    // The socket is the timer's context object: deleting it cancels the pending call, and with it
    // both the packet and the upgraded() signal.
    QTimer::singleShot(replyDelayMs, Qt::PreciseTimer, from, [this, from, packet, to, port, lastOfFile] {
        from->writeDatagram(packet, to, port);
        if (lastOfFile)
            emit upgraded();
    });
}

void TftpSimulator::sendError(QUdpSocket *from, quint16 code, const QByteArray &message,
                              const QHostAddress &to, quint16 port)
{
    // Sent directly, not through reply(), so errors are never delayed. Callers often end the
    // session right afterwards, which would cancel a delayed packet.
    from->writeDatagram(packet16(OpError, code) + message + '\0', to, port);
}

void TftpSimulator::report(const Report &report)
{
    DevsimLog::print(report.toLine());
    emit sessionEnded(report);
}

void TftpSimulator::endSession(Session *session, const QString &outcome)
{
    // Drops the temporary file, so an aborted transfer leaves whatever was stored under that name
    // before.
    session->file->cancelWriting();
    session->report.outcome = outcome;
    // Must come before closeSession(), which frees the session together with its report.
    report(session->report);
    closeSession(session);
}

void TftpSimulator::closeSession(Session *session)
{
    // Called from the session's own signals: the objects go later, the state now.
    session->socket->disconnect(this);
    session->idle->disconnect(this);
    session->socket->deleteLater();
    session->idle->deleteLater();
    session->socket = nullptr;
    // Erasing the entry destroys the Session, so no caller may use its pointer after this returns.
    const auto it = std::find_if(sessions.begin(), sessions.end(),
                                 [session](const auto &s) { return s.get() == session; });
    if (it != sessions.end())
        sessions.erase(it);
}
