/*
 * Carries a package to one device over a TcpClient, driven by that client's events. A connection
 * makes it queue the header and both credentials; after that each reply is checked and, unless it
 * reports an error, answered with the next block of the body, so the device sets the pace. The
 * header works out how many bytes the blocks will cover, so it has to come before them. inProgress
 * marks a session whose outcome is still open and keeps later events from being reported as a
 * second one.
 */
#include "transfer/tcpupload.h"

#include "app/logging.h"
#include "transfer/tcpclient.h"
#include "upgrade/packagecheck.h"
#include "upgrade/packageimage.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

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
{
    connect(client, &TcpClient::connectSig, this, &TcpUpload::connectSlot);
}

void TcpUpload::start(const QString &ip, const std::shared_ptr<const PackageImage> &package,
                      const QString &userName, const QString &password)
{
    deviceIp = ip;
    this->package = package;
    this->userName = userName;
    this->password = password;
    if (!ip.isEmpty()) {
        inProgress = true;
        client->setHost(ip);
    }
    totalSize = 0;
    emit progressSig(0, QStringLiteral("OK"));
}

// Clearing inProgress first keeps the disconnect that follows from being reported as a failure.
void TcpUpload::stop()
{
    inProgress = false;
    clearBody();
    client->requestClose();
}

void TcpUpload::connectSlot(int code)
{
    switch (code) {
    case TcpClient::ReplyArrived:
        if (checkReply())
            sendNextBlock();
        break;
    case TcpClient::LoginRefused:
        // Cleared before the close, so a disconnect event raised by it falls into the default
        // branch and emits nothing more.
        inProgress = false;
        client->close();
        emit connectSig(LoginRefused);
        break;
    case TcpClient::Connected:
        login();
        emit connectSig(Connected);
        break;
    default:
        clearBody();
        // The client's code goes out unchanged, so receivers matching it against TcpUpload's codes
        // rely on both enums using the same numbers.
        if (inProgress)
            emit connectSig(code);
        break;
    }
}

// The client sends one queued message per tick, so the three arrive separately and in this order.
// Without a header no credentials are queued.
void TcpUpload::login()
{
    if (!sendHeader())
        return;
    client->enqueue(credentialMessage(userName));
    client->enqueue(credentialMessage(password));
}

// The result is 68 bytes: 64 hex digits of SHA-256, then four random decimal digits.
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
    const QByteArray trailer = takeTrailer(window, position);
    if (trailer.isEmpty()) {
        qCWarning(lcTcp) << "no trailer in the package" << package->fileName();
        return false;
    }
    // position counts from the window's start, so it is shifted to a package offset. With 1000
    // bytes, a window of 100 and the trailer at 60 in it, the body is 960 bytes long.
    bodyLength = int(size - windowLength + position);
    sentBytes = 0;
    totalSize = bodyLength;
    qCDebug(lcTcp) << "str.size()" << trailer.size();
    return client->enqueue(headerMessage(totalSize, trailer));
}

QByteArray TcpUpload::takeTrailer(QByteArray &bytes, int &position)
{
    // Unlike the package check, the tail byte is read here: it names the chip.
    if (PackageCheck::hasTailByte(bytes)) {
        // A hex digit gives its value, so 'b' sets type 11; any other character gives -1, raised
        // to 0.
        TcpClient::setChipType(qMax(0, hexDigitValue(bytes.back())));
        bytes.chop(1);
    } else {
        TcpClient::setChipType(0);
    }
    const int start = PackageCheck::trailerStart(bytes);
    if (start < 0)
        return QByteArray();
    // Removing the tail byte from the end has not moved this offset. It is set only when a trailer
    // is found.
    position = start;
    const QByteArray trailer = bytes.mid(start);
    bytes.truncate(start);
    return trailer;
}

// The length runs straight into the trailer with no separator, and the trailer stops before its
// first NUL.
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
    // The order matters: a reply holding both ERR and OK is a failure, and one holding both OK and
    // FINISH only asks for more.
    if (text.contains(QLatin1String("ERR"))) {
        inProgress = false;
        emit connectSig(Failed);
        return false;
    }
    if (text.contains(QLatin1String("OK")))
        return true;
    if (text.contains(QLatin1String("FINISH")) && inProgress) {
        inProgress = false;
        // With the body cleared, the sendNextBlock that follows this reply finds nothing left and
        // returns before touching the released package.
        clearBody();
        emit connectSig(Finished);
    }
    return true;
}

bool TcpUpload::sendNextBlock()
{
    if (remainingBytes() == 0)
        return true;
    const int k = qMin(BlockSize, remainingBytes());
    const QByteArray block = package->read(sentBytes, k);
    // Advanced whatever enqueue returns, because the message is queued even when the socket is not
    // connected.
    sentBytes += k;
    const bool queued = client->enqueue(block);
    if (queued)
        reportProgress();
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
    // With 1000 bytes in total and 250 remaining this gives 75.
    const float percent = float(totalSize - remainingBytes()) / float(totalSize) * 100.0f;
    emit progressSig(percent, QStringLiteral("OK"));
}
