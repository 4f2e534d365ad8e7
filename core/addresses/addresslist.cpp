/*
 * Turns one typed address, a range or a file of addresses into a list of address texts, or into a
 * message saying why not. Ipv4Address judges the texts, and a new list is handed over only after
 * the whole input has passed. A file goes through fromFile, which opens it, to fromDevice, which
 * reads line by line, drops repeats by value and polls the cancel flag. A refused line passes
 * through quoted, so that control characters and broken UTF-8 show up in the message.
 */
#include "core/addresses/addresslist.h"

#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSet>

#include <optional>

namespace {

// Room for a judged prefix and its CR LF.
constexpr int LineBufferBytes = AddressList::MaxLineBytes + 3;

// Both bounds have passed the pattern; an end below the start gives nothing.
quint64 rangeSize(const QString &startText, const QString &endText)
{
    const std::optional<quint32> start = Ipv4Address::toValue(startText);
    const std::optional<quint32> end = Ipv4Address::toValue(endText);
    if (!start || !end || *start > *end)
        return 0;
    return quint64(*end) - *start + 1;
}

bool cancelled(const std::atomic<bool> *cancel)
{
    // A null flag means the read cannot be cancelled. Relaxed order is enough, as no other data is
    // passed along with the flag.
    return cancel && cancel->load(std::memory_order_relaxed);
}

// Reads what is left of an overlong line without keeping it.
bool skipRestOfLine(QIODevice &device, const std::atomic<bool> *cancel)
{
    char scratch[4096];
    while (!device.atEnd() && !cancelled(cancel)) {
        const qint64 got = device.readLine(scratch, sizeof scratch);
        if (got < 0)
            return false;
        if (got > 0 && scratch[got - 1] == '\n')
            return true;
    }
    return true;
}

// The length of the valid UTF-8 sequence that starts at bytes[at], or 0.
int utf8SequenceLength(const QByteArray &bytes, int at)
{
    const uchar lead = uchar(bytes.at(at));
    // 0x80 to 0xc1 cannot start a sequence and give 0. 0xf5 and above fall into the three-byte
    // case and are turned down by the checks below.
    const int length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
    if (length == 0 || at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((uchar(bytes.at(at + i)) & 0xc0) != 0x80)
            return 0;
    }
    // Overlong forms and surrogates decode to U+FFFD.
    const QString decoded = QString::fromUtf8(bytes.constData() + at, length);
    // A genuine U+FFFD in the input also gives 0, so quoted writes its three bytes as
    // \xef\xbf\xbd.
    return decoded.contains(QChar::ReplacementCharacter) ? 0 : length;
}

QString escapedByte(uchar byte)
{
    return QStringLiteral("\\x%1").arg(uint(byte), 2, 16, QLatin1Char('0'));
}

} // namespace

QString AddressList::tr(const char *text)
{
    // The window's context: the translation of a message does not depend on
    // which front end shows it.
    return QCoreApplication::translate("IpsWid", text);
}

bool AddressList::fromSingle(const QString &text, QStringList *list, QString *error)
{
    if (!Ipv4Address::isValid(text)) {
        *error = tr("%1 isn't IP address!!").arg(text);
        return false;
    }
    *list = QStringList {text};
    return true;
}

bool AddressList::isEmptyRange(const QString &startText, const QString &endText)
{
    // rangeSize also gives 0 for bounds it cannot read, so both are checked first to leave only an
    // end below the start.
    return Ipv4Address::isValid(startText) && Ipv4Address::isValid(endText)
           && rangeSize(startText, endText) == 0;
}

bool AddressList::fromRange(const QString &startText, const QString &endText, QStringList *list,
                            QString *error)
{
    if (!Ipv4Address::isValid(startText)) {
        *error = tr("The start IP:%1 isn't IP address!!").arg(startText);
        return false;
    }
    if (!Ipv4Address::isValid(endText)) {
        *error = tr("%1 isn't IP address!!").arg(endText);
        return false;
    }
    const quint64 count = rangeSize(startText, endText);
    if (count == 0) {
        *error = tr("It is an error for generating IP address!!");
        return false;
    }
    if (count > MaxSize) {
        *error = tr("The IP list is too large: %1 addresses, at most 65536!!").arg(count);
        return false;
    }
    // The bounds are read as decimal by the same parser the network uses, so
    // 010.0.0.1 starts the range at 10.0.0.1. Counted in 64 bits, so that
    // start + count never wraps.
    const quint64 start = *Ipv4Address::toValue(startText);
    QStringList built;
    built.reserve(int(count));
    // Both bounds have a first number from 1 to 223, so every value between them does too and
    // needs no check of its own.
    for (quint64 value = start; value < start + count; ++value)
        built.append(Ipv4Address::fromValue(quint32(value)));
    *list = built;
    return true;
}

bool AddressList::fromFile(const QString &path, QStringList *list, QString *error,
                           const std::atomic<bool> *cancel)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcTargets) << "cannot open address file" << QDir::toNativeSeparators(path) << file.errorString();
        *error = tr("Cannot open the file %1!!").arg(QDir::toNativeSeparators(path));
        return false;
    }
    return fromDevice(file, path, list, error, cancel);
}

bool AddressList::fromDevice(QIODevice &device, const QString &name, QStringList *list, QString *error,
                             const std::atomic<bool> *cancel)
{
    QStringList found;
    QSet<quint32> seen;
    quint64 lineNumber = 0;
    char buffer[LineBufferBytes];
    // An empty device never enters the loop and gives an empty list with success. A blank line is
    // a bad line, but a single newline ending the last address starts no further line.
    while (!device.atEnd()) {
        // The empty message tells a cancelled read apart from a failed one.
        if (cancelled(cancel)) {
            error->clear();
            return false;
        }
        ++lineNumber;
        // readLine keeps one byte for its closing NUL, so 259 bytes hold 256 of text and CR LF.
        const qint64 got = device.readLine(buffer, sizeof buffer);
        if (got <= 0) {
            qCWarning(lcTargets) << "cannot read address file" << QDir::toNativeSeparators(name) << device.errorString();
            *error = tr("Cannot open the file %1!!").arg(QDir::toNativeSeparators(name));
            return false;
        }
        QByteArray prefix(buffer, int(got));
        const bool overlong = !prefix.endsWith('\n') && !device.atEnd();
        // A line's text ends at its first NUL byte; what follows does not count.
        const int nul = prefix.indexOf('\0');
        if (nul >= 0)
            prefix.truncate(nul);
        const QString text = QString::fromUtf8(prefix).trimmed();
        // The start of an overlong line is not judged alone: an address followed by 300 spaces is
        // refused. With a NUL in the part read, the text is complete and can be judged.
        const std::optional<quint32> value = overlong && nul < 0 ? std::nullopt : Ipv4Address::toValue(text);
        if (!value) {
            *error = tr("%1th，%2 isn't IP address!!")
                         .arg(QString::number(lineNumber), quoted(prefix.trimmed()));
            return false;
        }
        if (overlong && !skipRestOfLine(device, cancel)) {
            *error = tr("Cannot open the file %1!!").arg(QDir::toNativeSeparators(name));
            return false;
        }
        // Repeats are dropped before the limit is tested, so a file with 65536 different addresses
        // may still repeat them; only a 65537th different one is refused.
        if (seen.contains(*value))
            continue;
        if (quint64(found.size()) >= MaxSize) {
            *error = tr("The IP list is too large: more than %1 addresses!!").arg(MaxSize);
            return false;
        }
        seen.insert(*value);
        found.append(text);
    }
    *list = found;
    return true;
}

QString AddressList::quoted(const QByteArray &bytes)
{
    QString shown;
    int at = 0;
    while (at < bytes.size() && shown.size() < MaxQuotedChars) {
        const uchar byte = uchar(bytes.at(at));
        if (byte == '\\') {
            shown += QStringLiteral("\\\\");
            ++at;
        } else if (byte < 0x80) {
            shown += byte >= 0x20 && byte < 0x7f ? QString(QLatin1Char(char(byte))) : escapedByte(byte);
            ++at;
        } else if (const int length = utf8SequenceLength(bytes, at)) {
            const QString character = QString::fromUtf8(bytes.constData() + at, length);
            const uint code = character.toUcs4().value(0);
            shown += QChar::isPrint(code) ? character
                                          : QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
            at += length;
        } else {
            shown += escapedByte(byte);
            ++at;
        }
    }
    if (at < bytes.size())
        shown += QChar(0x2026);
    return shown;
}
