/*
 * Turns the bytes of a secret into text by their leading mark, taking them as UTF-8 when there is
 * none. firstLine() strips the line ending alone, so that endsInWhiteSpace() can still see a blank
 * before it.
 */
#include "cli/secrettext.h"

namespace {

const QByteArray Utf8Mark("\xEF\xBB\xBF");
const QByteArray Utf16LittleEndianMark("\xFF\xFE");
const QByteArray Utf16BigEndianMark("\xFE\xFF");

bool fail(QString *error, const QString &text)
{
    *error = text;
    return false;
}

// The code units after the mark; bytes.size() is even.
QString fromUtf16(const QByteArray &bytes, bool bigEndian)
{
    QString text;
    text.reserve(bytes.size() / 2);
    for (int i = 0; i + 1 < bytes.size(); i += 2) {
        const ushort first = uchar(bytes.at(i));
        const ushort second = uchar(bytes.at(i + 1));
        // The bytes 41 00 give 0x0041 in little endian, 0x4100 in big endian.
        text.append(QChar(bigEndian ? ushort(first << 8 | second) : ushort(second << 8 | first)));
    }
    return text;
}

} // namespace

namespace SecretText {

bool decode(const QByteArray &bytes, QString *text, QString *error)
{
    const bool littleEndian = bytes.startsWith(Utf16LittleEndianMark);
    if (littleEndian || bytes.startsWith(Utf16BigEndianMark)) {
        const QByteArray units = bytes.mid(2);
        // Checked first, since fromUtf16() would silently drop an odd last byte.
        if (units.size() % 2 != 0)
            return fail(error, QStringLiteral("it begins as UTF-16 but holds an odd number of bytes"));
        *text = fromUtf16(units, !littleEndian);
    } else {
        // With its size: a QByteArray alone would end the text at its first NUL.
        const QByteArray utf8 = bytes.startsWith(Utf8Mark) ? bytes.mid(Utf8Mark.size()) : bytes;
        *text = QString::fromUtf8(utf8.constData(), utf8.size());
    }
    // Unmarked UTF-16 such as 61 00 passes as UTF-8 but leaves a NUL. *text is already set when
    // this fails.
    if (text->contains(QChar(0)))
        return fail(error, QStringLiteral("it holds a NUL character (UTF-16 without its byte order mark?): "
                                          "save it as UTF-8, or as UTF-16 with its mark"));
    return true;
}

QString firstLine(const QString &text)
{
    const int end = text.indexOf(QLatin1Char('\n'));
    QString line = end < 0 ? text : text.left(end);
    // One carriage return goes, also without a newline: "abc \r\n" gives "abc ".
    if (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line;
}

bool endsInWhiteSpace(const QString &text)
{
    // Empty text gives false, so callers must check for emptiness themselves.
    return !text.isEmpty() && text.at(text.size() - 1).isSpace();
}

} // namespace SecretText
