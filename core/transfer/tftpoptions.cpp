/*
 * Turns TFTP option values into the name and value strings of a write request, and reads a
 * device's OACK back into the same type. Zero for the two sizes and -1 for tsize mean absent, so
 * writing, printing and parsing all test for those values. Reading checks each pair against what
 * was asked and builds its result aside, so the caller's object changes only once the whole answer
 * has passed. The device's own bytes enter an error text escaped through Tftp::peerText.
 */
#include "core/transfer/tftpoptions.h"

#include "core/transfer/tftp.h"

#include <QStringList>

#include <cstring>

namespace {

const QByteArray BlockSizeName = QByteArrayLiteral("blksize");
const QByteArray WindowSizeName = QByteArrayLiteral("windowsize");
const QByteArray TransferSizeName = QByteArrayLiteral("tsize");

void appendOption(QByteArray &bytes, const QByteArray &name, qint64 value)
{
    bytes.append(name);
    bytes.append('\0');
    bytes.append(QByteArray::number(value));
    bytes.append('\0');
}

QString quoted(const QByteArray &bytes)
{
    return QLatin1Char('\'') + Tftp::peerText(bytes.constData(), bytes.size()) + QLatin1Char('\'');
}

} // namespace

TftpOptions TftpOptions::asked(int blockSize, int windowSize)
{
    TftpOptions options;
    options.blockSize = blockSize;
    options.windowSize = windowSize;
    // The 0 is a placeholder that makes tsize part of the request; with both sizes 0 it stays at
    // -1 and the options remain empty.
    if (blockSize != 0 || windowSize != 0)
        options.transferSize = 0;
    return options;
}

bool TftpOptions::isValid(QString *error) const
{
    QString why;
    // A negative size is not 0, so it counts as asked and fails the lower bound. Only the first
    // value out of range is reported.
    if (blockSize != 0 && (blockSize < MinBlockSize || blockSize > MaxBlockSize))
        why = QStringLiteral("blksize %1 lies outside %2 to %3")
                  .arg(blockSize)
                  .arg(MinBlockSize)
                  .arg(MaxBlockSize);
    else if (windowSize != 0 && (windowSize < 1 || windowSize > MaxWindowSize))
        why = QStringLiteral("windowsize %1 lies outside 1 to %2").arg(windowSize).arg(MaxWindowSize);
    else if (transferSize < -1)
        why = QStringLiteral("tsize %1 is negative").arg(transferSize);
    if (why.isEmpty())
        return true;
    if (error)
        *error = why;
    return false;
}

QByteArray TftpOptions::requestBytes() const
{
    QByteArray bytes;
    if (blockSize > 0)
        appendOption(bytes, BlockSizeName, blockSize);
    if (windowSize > 0)
        appendOption(bytes, WindowSizeName, windowSize);
    if (transferSize >= 0)
        appendOption(bytes, TransferSizeName, transferSize);
    return bytes;
}

QString TftpOptions::text() const
{
    QStringList parts;
    if (blockSize > 0)
        parts << QStringLiteral("blksize %1").arg(blockSize);
    if (windowSize > 0)
        parts << QStringLiteral("windowsize %1").arg(windowSize);
    if (transferSize >= 0)
        parts << QStringLiteral("tsize %1").arg(transferSize);
    return parts.join(QStringLiteral(", "));
}

bool TftpOptions::readValue(const QByteArray &text, qint64 *value)
{
    // At most 18 digits, 999999999999999999, stay below the qint64 limit of about 9.22e18, so the
    // sum below cannot overflow. Leading zeros count towards the 18.
    if (text.isEmpty() || text.size() > 18)
        return false;
    qint64 number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + (c - '0');
    }
    *value = number;
    return true;
}

bool TftpOptions::fromAcknowledgement(const char *data, qint64 size, const TftpOptions &asked,
                                      TftpOptions *granted, QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // Every name and every value ends with a NUL, the last one included.
    if (size > 0 && data[size - 1] != '\0')
        return fail(QStringLiteral("malformed OACK: it does not end with a NUL byte"));

    TftpOptions result;
    qint64 at = 0;
    while (at < size) {
        // The search for the NUL is bounded by the bytes left. For blksize NUL 1428 NUL, the name
        // takes 7 bytes and moves at to 8, then the value takes 4 and moves it to 13, the next
        // name or the end.
        const QByteArray name(data + at, int(strnlen(data + at, size_t(size - at))));
        at += name.size() + 1;
        if (name.isEmpty())
            return fail(QStringLiteral("malformed OACK: an option without a name"));
        if (at >= size)
            return fail(QStringLiteral("malformed OACK: %1 has no value").arg(quoted(name)));
        const QByteArray valueText(data + at, int(strnlen(data + at, size_t(size - at))));
        at += valueText.size() + 1;

        // Option names are case-insensitive (RFC 2347).
        const QByteArray key = name.toLower();
        qint64 askedValue = 0;
        qint64 least = 0;
        if (key == BlockSizeName) {
            askedValue = asked.blockSize;
            least = MinBlockSize;
        } else if (key == WindowSizeName) {
            askedValue = asked.windowSize;
            least = 1;
        } else if (key == TransferSizeName) {
            askedValue = asked.transferSize;
        } else {
            askedValue = -1;
        }
        // A tsize of 0 is a real size, so only a negative one means not asked; for the other two 0
        // does. An unknown name carries -1 and fails here, before its value is read.
        const bool wasAsked = key == TransferSizeName ? askedValue >= 0 : askedValue > 0;
        if (!wasAsked)
            return fail(QStringLiteral("OACK grants %1, an option not asked for").arg(quoted(name)));

        qint64 value = 0;
        if (!readValue(valueText, &value))
            return fail(QStringLiteral("OACK gives %1 %2, not a number")
                            .arg(QString::fromLatin1(key), quoted(valueText)));
        // A granted size is at least 8 or 1 and so never 0, which lets the unset values of result
        // show that a name has not come before.
        const bool seen = key == BlockSizeName    ? result.blockSize != 0
                          : key == WindowSizeName ? result.windowSize != 0
                                                  : result.transferSize >= 0;
        if (seen)
            return fail(QStringLiteral("OACK names %1 twice").arg(QString::fromLatin1(key)));
        // RFC 2349: a write request's tsize is the file's size, echoed as sent.
        if (key == TransferSizeName) {
            if (value != askedValue)
                return fail(
                    QStringLiteral("OACK gives tsize %1, not the %2 sent").arg(value).arg(askedValue));
            result.transferSize = value;
            continue;
        }
        if (value > askedValue)
            return fail(QStringLiteral("OACK grants %1 %2, more than the %3 asked")
                            .arg(QString::fromLatin1(key))
                            .arg(value)
                            .arg(askedValue));
        if (value < least)
            return fail(QStringLiteral("OACK grants %1 %2, below the least of %3")
                            .arg(QString::fromLatin1(key))
                            .arg(value)
                            .arg(least));
        // The cast loses nothing: value is at most askedValue, which came from an int for these
        // two.
        if (key == BlockSizeName)
            result.blockSize = int(value);
        else
            result.windowSize = int(value);
    }
    // Sizes left out stay 0, so usedBlockSize and usedWindowSize fall back to 512 and 1; an empty
    // OACK passes the same way.
    if (granted)
        *granted = result;
    return true;
}
