#include "core/transfer/tcpupload.h"

#include "core/logging/logging.h"
#include "core/package/packagecheck.h"
#include "core/package/packageimage.h"
#include "core/transfer/tcpclient.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTimer>

namespace {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

TcpUpload::TcpUpload(QObject *parent)
    : QObject(parent)
    , client(new TcpClient(this))
    , silenceTimer(new QTimer(this))
{
    connect(client, &TcpClient::connectSig, this, &TcpUpload::connectSlot);
    connect(client, &TcpClient::handshakeReplySig, this, &TcpUpload::movedOn);
    silenceTimer->setSingleShot(true);
    silenceTimer->setInterval(SilenceLimitSecs * 1000);
    connect(silenceTimer, &QTimer::timeout, this, &TcpUpload::silenceExpired);
}

void TcpUpload::setSilenceLimit(int ms)
{
    silenceTimer->setInterval(ms);
}

bool TcpUpload::isWatchingSilence() const
{
    return silenceTimer->isActive();
}

void TcpUpload::start(const QString &ip, const std::shared_ptr<const PackageImage> &package,
                      const QString &userName, const QString &password)
{
    deviceIp = ip;
    failure = OutcomeReason();
    this->package = package;
    this->userName = userName;
    this->password = password;
    if (!ip.isEmpty()) {
        inProgress = true;
        client->setHost(ip);
        // Opening the connection is bounded too: a device may never accept it.
        silenceTimer->start();
    }
    totalSize = 0;
    emit progressSig(0, QStringLiteral("OK"));
}

void TcpUpload::stop()
{
    inProgress = false;
    silenceTimer->stop();
    clearBody();
    client->cancel();
}

void TcpUpload::connectSlot(int code)
{
    switch (code) {
    case TcpClient::ReplyArrived:
        // An ended session answers nothing: no block may follow an error.
        if (inProgress && checkReply())
            sendNextBlock();
        break;
    case TcpClient::LoginRefused:
        if (!inProgress)
            break;
        // Ended first: the close that follows is this session's own doing, not news.
        endSession(LoginRefused, OutcomeReason(OutcomeReason::Category::LoginRefused,
                                               QStringLiteral("the device refused the login")));
        client->close();
        break;
    case TcpClient::ChipMismatch:
        if (!inProgress)
            break;
        endSession(ChipMismatch,
                   OutcomeReason(OutcomeReason::Category::ChipMismatch,
                                 QStringLiteral("the device is not of the package's chip type")));
        break;
    case TcpClient::UnexpectedReply: {
        if (!inProgress)
            break;
        QByteArray reply;
        client->takeReply(reply);
        qCWarning(lcTcp).noquote() << deviceIp << "answered the login with" << TcpClient::replyForLog(reply);
        // The reason quotes the reply without the NUL padding, which would fill it.
        const int nul = reply.indexOf('\0');
        const QString quoted = TcpClient::replyForLog(nul < 0 ? reply : reply.left(nul));
        endSession(Failed, OutcomeReason(OutcomeReason::Category::UnexpectedReply,
                                         QStringLiteral("%1 to the login").arg(quoted)));
        // Cut once the session has ended: the close is its own doing, not news.
        client->cancel();
        break;
    }
    case TcpClient::Connected:
        movedOn();
        login();
        emit connectSig(Connected);
        break;
    default:
        // A dropped connection raises both an error and a close: one outcome.
        if (inProgress)
            endSession(code, connectionFailure(code));
        else
            silenceTimer->stop();
        clearBody();
        break;
    }
}

void TcpUpload::movedOn()
{
    if (!inProgress)
        return;
    silenceTimer->start();
    emit movedOnSig();
}

void TcpUpload::silenceExpired()
{
    if (!inProgress)
        return;
    qCWarning(lcTcp) << deviceIp << "did not move the upgrade on for" << silenceTimer->interval()
                     << "ms; giving up after" << sentBytes << "of" << bodyLength << "bytes";
    const int ms = silenceTimer->interval();
    const QString limit
        = ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
    const OutcomeReason reason(OutcomeReason::Category::Silent,
                               QStringLiteral("no reply for %1, %2").arg(limit, bytesSent()));
    endSession(Failed, reason);
    // Cut once the session has ended: the close is its own doing, not news.
    client->cancel();
}

void TcpUpload::endSession(int code, const OutcomeReason &reason)
{
    if (!inProgress)
        return;
    inProgress = false;
    failure = reason;
    silenceTimer->stop();
    clearBody();
    emit connectSig(code);
}

OutcomeReason TcpUpload::connectionFailure(int code) const
{
    using Category = OutcomeReason::Category;
    const QAbstractSocket::SocketError error = client->lastError();
    if (error == QAbstractSocket::ConnectionRefusedError)
        return OutcomeReason(Category::ConnectionRefused,
                             QStringLiteral("port %1 refused the connection").arg(TcpClient::DevicePort));
    // Qt reports a reset and an orderly close by the device alike.
    if (error == QAbstractSocket::RemoteHostClosedError || code == Closed)
        return OutcomeReason(Category::ClosedEarly,
                             QStringLiteral("the device closed the connection %1").arg(bytesSent()));
    const QString text = client->lastErrorString();
    return OutcomeReason(
        Category::ConnectionFailed,
        QStringLiteral("%1, %2").arg(text.isEmpty() ? QStringLiteral("no connection") : text, bytesSent()));
}

QString TcpUpload::bytesSent() const
{
    // The body's length is known once the header is on its way: before that,
    // "after 0 of 0 bytes" would say nothing of what happened.
    if (bodyLength <= 0)
        return QStringLiteral("before the header was sent");
    return QStringLiteral("after %1 of %2 bytes").arg(sentBytes).arg(bodyLength);
}

bool TcpUpload::isBodySent() const
{
    return bodyLength > 0 && remainingBytes() == 0 && !client->isSendPending();
}

void TcpUpload::login()
{
    if (!sendHeader())
        return;
    client->enqueue(credentialMessage(userName));
    client->enqueue(credentialMessage(password));
}

QByteArray TcpUpload::credentialMessage(const QString &text)
{
    return (credentialDigest(text) + randomSuffix()).toLatin1();
}

bool TcpUpload::sendHeader()
{
    if (!package) {
        qCWarning(lcTcp) << "no package for" << deviceIp;
        return false;
    }
    // The trailer and the tail byte sit in the last bytes; enough of them are
    // read for the trailer scan's minimum length.
    const qint64 size = package->size();
    const qint64 windowLength
        = qMin<qint64>(size, 1 + PackageCheck::MinDataLength + PackageCheck::MaxTrailerLength);
    QByteArray window = package->read(size - windowLength, windowLength);
    int position = 0;
    int chip = 0;
    const QByteArray trailer = takeTrailer(window, position, chip);
    client->setChipType(chip);
    if (trailer.isEmpty()) {
        qCWarning(lcTcp) << "no trailer in the package" << package->fileName();
        return false;
    }
    bodyLength = int(size - windowLength + position);
    sentBytes = 0;
    totalSize = bodyLength;
    qCDebug(lcTcp) << "str.size()" << trailer.size();
    return client->enqueue(headerMessage(totalSize, trailer));
}

QByteArray TcpUpload::takeTrailer(QByteArray &bytes, int &position, int &chipType)
{
    // Unlike the package check, the tail byte is read here: it names the chip.
    chipType = 0;
    if (PackageCheck::hasTailByte(bytes)) {
        chipType = qMax(0, hexDigitValue(bytes.back()));
        bytes.chop(1);
    }
    const int start = PackageCheck::trailerStart(bytes);
    if (start < 0)
        return QByteArray();
    position = start;
    const QByteArray trailer = bytes.mid(start);
    bytes.truncate(start);
    return trailer;
}

QByteArray TcpUpload::headerMessage(int bodyLength, const QByteArray &trailer)
{
    const int nul = trailer.indexOf('\0');
    return QByteArray::number(bodyLength) + (nul < 0 ? trailer : trailer.left(nul));
}

QString TcpUpload::credentialDigest(const QString &text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString TcpUpload::randomSuffix()
{
    // 9999 values, so "9999" itself never occurs: the devices expect that range.
    const quint32 r = QRandomGenerator::global()->bounded(9999u);
    return QStringLiteral("%1").arg(r, 4, 10, QLatin1Char('0'));
}

bool TcpUpload::checkReply()
{
    QByteArray reply;
    if (client->takeReply(reply) == 0)
        return true;
    const QString text = TcpClient::replyText(reply);
    if (text.contains(QLatin1String("ERR"))) {
        qCWarning(lcTcp).noquote() << deviceIp << "refused a block:" << TcpClient::replyForLog(reply);
        endSession(Failed,
                   OutcomeReason(OutcomeReason::Category::DeviceError,
                                 QStringLiteral("%1 %2").arg(TcpClient::replyForLog(reply), bytesSent())));
        return false;
    }
    // Looked for before "OK": read late, the reply to the last block and the
    // FINISH after the flash arrive as one "OKFINISH".
    if (text.contains(QLatin1String("FINISH")) && inProgress) {
        // A device cannot have written what it has not received.
        if (!isBodySent()) {
            qCWarning(lcTcp) << deviceIp << "reported FINISH after" << sentBytes << "of" << bodyLength
                             << "bytes";
            endSession(Failed, OutcomeReason(OutcomeReason::Category::Incomplete,
                                             QStringLiteral("FINISH %1").arg(bytesSent())));
            return false;
        }
        endSession(Finished);
        return false;
    }
    return true;
}

bool TcpUpload::sendNextBlock()
{
    if (remainingBytes() == 0)
        return true;
    // A device that answers before it has taken the last block gets no more:
    // the reply does not move the session on, and memory stays at one block.
    if (client->isSendPending()) {
        qCDebug(lcTcp) << deviceIp << "replied while a block was still on its way; not answered";
        return true;
    }
    const int k = qMin(BlockSize, remainingBytes());
    const QByteArray block = package->read(sentBytes, k);
    sentBytes += k;
    const bool queued = client->enqueue(block);
    if (queued) {
        emit bytesSentSig(sentBytes);
        reportProgress();
        // After the last block the device writes its flash: the worker's
        // outcome limit bounds that wait, not the silence limit.
        if (remainingBytes() > 0) {
            movedOn();
        } else {
            silenceTimer->stop();
            emit bodySentSig();
        }
    }
    return queued;
}

int TcpUpload::remainingBytes() const
{
    return bodyLength - sentBytes;
}

void TcpUpload::clearBody()
{
    package.reset();
    bodyLength = 0;
    sentBytes = 0;
}

void TcpUpload::reportProgress()
{
    if (totalSize <= 0)
        return;
    const float percent = float(totalSize - remainingBytes()) / float(totalSize) * 100.0f;
    emit progressSig(percent, QStringLiteral("OK"));
}

#include "moc_tcpupload.cpp"
