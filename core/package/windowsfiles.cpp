/*
 * Judges names and paths by their text alone, without touching the file system, and on Windows
 * turns system error codes into messages. The name check runs the device test first, so a device
 * name is reported as such rather than by a character or ending rule.
 */
#include "core/package/windowsfiles.h"

#include <QRegularExpression>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace WindowsFiles {

bool isDeviceName(const QString &name)
{
    // Windows reads only the part before the first dot, trailing spaces
    // dropped; COM and LPT take the digits 0-9 and the superscripts 1, 2, 3.
    static const QRegularExpression device(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[0-9\\x{00B9}\\x{00B2}\\x{00B3}]|LPT[0-9\\x{00B9}\\x{00B2}\\x{00B3}])"
                       " *(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    // The pattern is anchored at both ends: "COM1 .log" matches, while "COM10" and "console" do
    // not, since only spaces or a dot may follow the device name.
    return device.match(name).hasMatch();
}

bool isAcceptedName(const QString &name, QString *reason)
{
    const auto refuse = [reason](const QString &text) {
        if (reason)
            *reason = text;
        return false;
    };
    if (isDeviceName(name))
        return refuse(QStringLiteral("\"%1\" is the name of a Windows device, not of a file").arg(name));
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    for (const QChar c : name) {
        if (forbidden.contains(c) || c.unicode() < 0x20)
            return refuse(QStringLiteral("a Windows file name can't contain < > : \" / \\ | ? * "
                                         "or a control character"));
    }
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return refuse(QStringLiteral("a Windows file name can't end in a dot or a space"));
    return true;
}

bool isDevicePath(const QString &path)
{
    // Windows takes either slash, so "//./COM1" has to be seen as \\.\COM1 before the prefixes are
    // compared.
    QString unified = path;
    unified.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (unified.startsWith(QLatin1String("\\\\.\\")))
        return true;
    // \\?\ passes a path on unparsed: a drive or UNC path behind it is a file,
    // anything else (\\?\pipe\..., \\?\GLOBALROOT\...) is not.
    if (unified.startsWith(QLatin1String("\\\\?\\"))) {
        // With the escapes resolved, \\?\C:\fw.bin and \\?\UNC\host\share match and count as
        // files; \\?\pipe\x does not.
        static const QRegularExpression fileBehind(QStringLiteral("^\\\\\\\\\\?\\\\([A-Za-z]:\\\\|UNC\\\\)"),
                                                   QRegularExpression::CaseInsensitiveOption);
        return !fileBehind.match(unified).hasMatch();
    }
    return false;
}

#ifdef Q_OS_WIN
QString errorText(unsigned long code)
{
    wchar_t *text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast and the
    // LocalFree() below. Inserts are ignored because no arguments are passed for them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                            | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // Length 0 means no message was found; the bare code is shown instead, and text is still null,
    // which LocalFree() accepts.
    QString result = length > 0 ? QString::fromWCharArray(text, int(length)).trimmed()
                                : QStringLiteral("Windows error %1").arg(code);
    LocalFree(text);
    return result;
}
#endif

} // namespace WindowsFiles
