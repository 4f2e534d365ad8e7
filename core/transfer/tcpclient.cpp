#include "core/transfer/tcpclient.h"

#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"

#include <QTcpSocket>
#include <QTimer>

namespace {

// The word a device of the chip answers each handshake message with; none for
// a chip no device has.
QString chipWord(int chip)
{
    if (chip == 0)
        return QStringLiteral("OK");
    if (chip == 1)
        return QStringLiteral("OKHC");
    return QString();
}

// How many times the text holds the word end to end ("OKOK": 2), 0 when it is
// anything else.
int repetitions(const QString &text, const QString &word)
{
    if (word.isEmpty() || text.isEmpty() || text.size() % word.size() != 0)
        return 0;
    const int count = text.size() / word.size();
    return text == word.repeated(count) ? count : 0;
}

} // namespace

TcpClient::TcpClient(QObject *parent)
    : QObject(parent)
    , socket(new QTcpSocket(this))
    , pollTimer(new QTimer(this))
{
    connect(socket, &QTcpSocket::connected, this, &TcpClient::connectedSlot);
    connect(socket, &QTcpSocket::disconnected, this, &TcpClient::disconnectedSlot);
    connect(socket, &QTcpSocket::readyRead, this, &TcpClient::readMessageSlot);
    connect(socket, &QTcpSocket::errorOccurred, this, &TcpClient::displayError);
    connect(pollTimer, &QTimer::timeout, this, &TcpClient::timeoutDone);
    // Without a gap the next message waits for the socket rather than a tick.
    connect(socket, &QTcpSocket::bytesWritten, this, &TcpClient::updateTick);
    // The gap between two messages is what separates them on the wire.
    pollTimer->setTimerType(Qt::PreciseTimer);
    pollTimer->setInterval(TickMs);
    // A device that sends without end fills this much, then waits for the next read.
    socket->setReadBufferSize(ReadBufferBytes);
}

TcpClient::~TcpClient()
{
    // Nobody listens any more; a disconnection during teardown is not news.
    disconnect(socket, nullptr, this, nullptr);
    close();
}

QString TcpClient::replyText(const QByteArray &reply)
{
    const int nul = reply.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? reply : reply.left(nul));
}

QString TcpClient::replyForLog(const QByteArray &reply)
{
    const int shown = qMin(reply.size(), LogQuoteBytes);
    QString text = QStringLiteral("\"");
    for (int i = 0; i < shown; ++i) {
        const uchar c = uchar(reply.at(i));
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"')
            text += QLatin1Char(char(c));
        else
            text += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    text += QLatin1Char('"');
    if (reply.size() > shown)
        text += QStringLiteral(" (%1 bytes)").arg(reply.size());
    return text;
}

void TcpClient::setHost(const QString &address)
{
    if (address == host && connected)
        return;
    connectRequested = true;
    host = address;
    connected = false;
    closeRequested = false;
    updateTick();
}

void TcpClient::requestClose()
{
    closeRequested = true;
    updateTick();
}

void TcpClient::cancel()
{
    connectRequested = false;
    closeRequested = true;
    sendQueue.clear();
    if (connected && socket->bytesToWrite() == 0) {
        close();
    } else {
        // Still connecting, or bytes the device has not taken yet: a graceful
        // close would go on opening or writing after this call.
        connected = false;
        replyCount = 0;
        if (socket->state() != QAbstractSocket::UnconnectedState) {
            const QSignalBlocker quiet(socket);
            socket->abort();
        }
    }
    updateTick();
}

bool TcpClient::enqueue(const QByteArray &bytes)
{
    sendQueue.append(bytes);
    updateTick();
    return connected;
}

bool TcpClient::enqueue(const char *data, int length)
{
    return enqueue(QByteArray(data, length));
}

int TcpClient::takeReply(QByteArray &out) const
{
    out = lastReply;
    return lastReply.size();
}

bool TcpClient::isSendPending() const
{
    return !sendQueue.isEmpty() || socket->bytesToWrite() > 0;
}

bool TcpClient::isTicking() const
{
    return pollTimer->isActive();
}

void TcpClient::close()
{
    if (!connected)
        return;
    sendQueue.clear();
    connected = false;
    socket->close();
    replyCount = 0;
    updateTick();
}

int TcpClient::send(const QByteArray &bytes)
{
    if (!connected || !socket->isWritable())
        return -1;
    const qint64 written = socket->write(bytes);
    sinceLastSend.start();
    ++sentSinceConnect;
    if (written != bytes.size())
        emit connectSig(SocketFailed);
    // Hands the kernel what it takes now; the rest leaves as the device reads.
    socket->flush();
    return int(written);
}

void TcpClient::timeoutDone()
{
    // A restarted tick waits only what is left of the gap since the last
    // message; from here on it keeps the full interval.
    if (pollTimer->interval() != currentGapMs())
        pollTimer->setInterval(currentGapMs());
    if (connected && !sendQueue.isEmpty()) {
        // A message waits until the previous one has left the socket, so the
        // socket never holds more than one, however slowly the device reads.
        if (socket->bytesToWrite() == 0) {
            // Taken off first: the write may emit, and a receiver may touch the queue.
            const QByteArray message = sendQueue.takeFirst();
            send(message);
        }
    } else {
        newConnectSlot();
    }
    if (closeRequested)
        close();
    updateTick();
}

bool TcpClient::hasTickWork() const
{
    return connectRequested || (connected && (!sendQueue.isEmpty() || closeRequested));
}

void TcpClient::updateTick()
{
    if (!hasTickWork()) {
        pollTimer->stop();
        return;
    }
    // Without a gap, a message still in the socket is waited for by its
    // bytesWritten rather than by a tick that would spin meanwhile.
    const int gap = currentGapMs();
    if (gap == 0 && connected && !connectRequested && !closeRequested && socket->bytesToWrite() > 0) {
        pollTimer->stop();
        return;
    }
    if (pollTimer->isActive())
        return;
    // An idle tick starts again no sooner than a tick after the last message.
    const qint64 since = sinceLastSend.isValid() ? sinceLastSend.elapsed() : qint64(gap);
    pollTimer->start(int(qBound<qint64>(0, gap - since, gap)));
}

void TcpClient::setSendInterval(int ms)
{
    sendIntervalMs = qMax(0, ms);
}

int TcpClient::currentGapMs() const
{
    if (sentSinceConnect < HandshakeReplies)
        return qMax(int(TickMs), sendIntervalMs);
    return sendIntervalMs;
}

void TcpClient::newConnectSlot()
{
    if (host.isEmpty() || !connectRequested)
        return;
    if (connected)
        close();
    // The last device's connection may still be open when the next session
    // starts (its close waits for a tick). It ends here without a word: its
    // disconnection is no news about the new device.
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        const QSignalBlocker quiet(socket);
        socket->abort();
    }
    const QHostAddress address = Ipv4Address::toHostAddress(host);
    sendQueue.clear();
    connectRequested = false;
    replyCount = 0;
    lastReply.clear();
    lastSocketError = QAbstractSocket::UnknownSocketError;
    lastSocketErrorText.clear();
    updateTick();
    if (address.isNull()) {
        // Never guess at a destination: an address the parser refuses is a failure.
        qCWarning(lcTcp) << "refusing to connect to an invalid address" << host;
        emit connectSig(SocketFailed);
        return;
    }
    qCDebug(lcTcp) << "connecting to" << address.toString() << "port" << DevicePort;
    socket->connectToHost(address, DevicePort, QIODevice::ReadWrite);
}

void TcpClient::connectedSlot()
{
    connected = true;
    sentSinceConnect = 0;
    timeoutDone();
    emit connectSig(Connected);
}

void TcpClient::disconnectedSlot()
{
    close();
    emit disconnectedSig();
    emit connectSig(Disconnected);
}

void TcpClient::readMessageSlot()
{
    // Only the start of a read is kept: a reply is judged by its first bytes,
    // and a device sending without end must not grow this without end.
    QByteArray kept;
    qint64 total = 0;
    char discard[4096];
    while (socket->bytesAvailable() > 0) {
        qint64 count = 0;
        if (kept.size() < MaxReplyBytes) {
            const QByteArray bytes = socket->read(MaxReplyBytes - kept.size());
            kept += bytes;
            count = bytes.size();
        } else {
            count = socket->read(discard, sizeof discard);
        }
        if (count <= 0)
            break;
        total += count;
    }
    // A notification without bytes must not count the previous reply twice.
    if (total == 0)
        return;
    lastReply = kept;
    qCDebug(lcTcp).noquote() << "reply of" << total << "bytes:" << replyForLog(lastReply);
    classifyHandshakeReply(lastReply);
    if (replyCount >= HandshakeReplies)
        emit connectSig(ReplyArrived);
}

void TcpClient::classifyHandshakeReply(const QByteArray &reply)
{
    if (replyCount >= HandshakeReplies)
        return;
    const QString text = replyText(reply);
    // NUL padding read apart from the reply it belongs to says nothing.
    if (text.isEmpty())
        return;
    // Replies sent a tick apart meet in one read when this side reads late (a
    // busy processor): each whole reply counts.
    if (const int replies = repetitions(text, chipWord(packageChip))) {
        for (int i = 0; i < replies && replyCount < HandshakeReplies; ++i)
            emit handshakeReplySig(++replyCount);
    } else if (repetitions(text, chipWord(0)) || repetitions(text, chipWord(1))) {
        emit connectSig(ChipMismatch);
    } else if (text.contains(QLatin1String("ERR"))) {
        emit connectSig(LoginRefused);
    } else {
        // Waiting on would only end at the silence limit, with a vaguer reason.
        emit connectSig(UnexpectedReply);
    }
}

void TcpClient::displayError(QAbstractSocket::SocketError error)
{
    qCDebug(lcTcp) << "socket error" << error << socket->errorString();
    lastSocketError = error;
    lastSocketErrorText = socket->errorString();
    close();
    emit connectSig(SocketFailed);
}

#include "moc_tcpclient.cpp"
