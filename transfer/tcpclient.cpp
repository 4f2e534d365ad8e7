#include "transfer/tcpclient.h"

#include "app/logging.h"
#include "targets/ipv4address.h"

#include <QTcpSocket>
#include <QTimer>

std::atomic<int> TcpClient::currentChipType {0};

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
    // The gap between two messages is what separates them on the wire.
    pollTimer->setTimerType(Qt::PreciseTimer);
    pollTimer->start(TickMs);
}

TcpClient::~TcpClient()
{
    // Nobody listens any more; a disconnection during teardown is not news.
    disconnect(socket, nullptr, this, nullptr);
    close();
}

int TcpClient::chipType()
{
    return currentChipType.load();
}

void TcpClient::setChipType(int type)
{
    currentChipType.store(type);
}

QString TcpClient::replyText(const QByteArray &reply)
{
    const int nul = reply.indexOf('\0');
    return QString::fromUtf8(nul < 0 ? reply : reply.left(nul));
}

void TcpClient::setHost(const QString &address)
{
    if (address == host && connected)
        return;
    connectRequested = true;
    host = address;
    connected = false;
    closeRequested = false;
}

void TcpClient::requestClose()
{
    closeRequested = true;
}

bool TcpClient::enqueue(const QByteArray &bytes)
{
    sendQueue.append(bytes);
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

void TcpClient::close()
{
    if (!connected)
        return;
    sendQueue.clear();
    connected = false;
    socket->close();
    replyCount = 0;
}

int TcpClient::send(const QByteArray &bytes)
{
    if (!connected || !socket->isWritable())
        return -1;
    const qint64 written = socket->write(bytes);
    if (written != bytes.size())
        emit connectSig(SocketFailed);
    socket->flush();
    socket->waitForBytesWritten(WriteWaitMs);
    return int(written);
}

void TcpClient::timeoutDone()
{
    if (connected && !sendQueue.isEmpty()) {
        // Taken off first: the write may emit, and a receiver may touch the queue.
        const QByteArray message = sendQueue.takeFirst();
        send(message);
    } else {
        newConnectSlot();
    }
    if (closeRequested)
        close();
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
    qint64 total = 0;
    while (socket->bytesAvailable() > 0) {
        QByteArray bytes = socket->readAll();
        total += bytes.size();
        lastReply = bytes;
        qCDebug(lcTcp) << "readMessageSlot" << lastReply;
    }
    // A notification without bytes must not count the previous reply twice.
    if (total > 0)
        classifyHandshakeReply(lastReply);
    if (total > 0 && replyCount >= HandshakeReplies)
        emit connectSig(ReplyArrived);
}

void TcpClient::classifyHandshakeReply(const QByteArray &reply)
{
    if (replyCount >= HandshakeReplies)
        return;
    const QString text = replyText(reply);
    if (text == QLatin1String("OK")) {
        if (chipType() == 0)
            ++replyCount;
        else
            emit connectSig(ChipMismatch);
    } else if (text == QLatin1String("OKHC")) {
        if (chipType() == 1)
            ++replyCount;
        else
            emit connectSig(ChipMismatch);
    } else if (text.contains(QLatin1String("ERR"))) {
        emit connectSig(LoginRefused);
    }
}

void TcpClient::displayError(QAbstractSocket::SocketError error)
{
    qCDebug(lcTcp) << "socket error" << error << socket->errorString();
    close();
    emit connectSig(SocketFailed);
}
