#pragma once

#include <QString>
#include <QStringList>

// Asks the system's ping command whether a device answers. The command is
// started directly with an argument list, never through a shell, and always
// with the address in its canonical decimal form, so a typed "010.001.002.003"
// is never read as octal and a text can never turn into an option.
class PingProbe
{
public:
    // Blocks until the ping command has ended by itself. A command that cannot
    // be started or prints nothing counts as no answer.
    static bool answers(const QString &address);

    // The text a reply line of Linux's ping carries. Case-sensitive. The
    // Windows command's output is judged by windowsReplyFrom().
    static QLatin1String replyMarker();

    // Whether the output of the Windows command holds an echo reply from
    // target itself. Windows ping also counts "Reply from <router>:
    // Destination host unreachable." as received (and exits 0 for it), so
    // neither the exit status nor a "Reply from" line alone proves a device
    // is there. Compiled everywhere so that recorded outputs can be checked.
    static bool windowsReplyFrom(const QString &output, const QString &target);

    // The options that make the platform's ping end by itself, followed by the
    // canonical address.
    static QStringList arguments(const QString &canonicalAddress);

private:
    static QString decodeOutput(const QByteArray &bytes);
};
