#include "core/run/pingprobe.h"

#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

namespace {

#ifdef Q_OS_WIN
// One echo, waiting at most this long for its reply: a device that answers is
// known after one round trip, a silent one after the wait, as on Linux.
constexpr int WindowsReplyWaitMs = 2000;
#endif

QString pingProgram()
{
#ifdef Q_OS_WIN
    // By its full path: a bare name is searched in the program's folder and
    // the current folder first, where a planted ping.exe would run instead.
    const QString systemRoot = qEnvironmentVariable("SystemRoot", QStringLiteral("C:\\Windows"));
    return systemRoot + QStringLiteral("\\System32\\PING.EXE");
#else
    // Found on PATH, so that tests can put a scripted ping first.
    return QStringLiteral("ping");
#endif
}

} // namespace

QLatin1String PingProbe::replyMarker()
{
    // iputils prints "64 bytes from 10.1.2.3: icmp_seq=1 ttl=64 time=0.4 ms".
    return QLatin1String("ttl=");
}

QStringList PingProbe::arguments(const QString &canonicalAddress)
{
#ifdef Q_OS_WIN
    return {QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-w"), QString::number(WindowsReplyWaitMs),
            canonicalAddress};
#else
    // An echo every 0.2 s until the first reply or for at most 2 s: a device
    // that answers is known after one round trip, a silent one after 2 s, and
    // lost echoes leave nine more chances. -n keeps the command from waiting
    // on name look-ups of the address.
    return {QStringLiteral("-n"),  QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-i"),
            QStringLiteral("0.2"), QStringLiteral("-w"), QStringLiteral("2"), canonicalAddress};
#endif
}

bool PingProbe::windowsReplyFrom(const QString &output, const QString &target)
{
    // A reply line reads "Reply from 10.1.2.3: bytes=32 time<1ms TTL=64" in
    // English, "Antwort von 10.1.2.3: Bytes=32 Zeit<1ms TTL=64" in German, and
    // so on: only the address and "TTL=" are the same in every language. The
    // first line ("Pinging 10.1.2.3 [10.1.2.3] with ...") names the address
    // without a TTL; replies from a router name the router, or carry no TTL
    // ("TTL expired in transit.", "Destination host unreachable.").
    const QRegularExpression fromTarget(QStringLiteral("(^|[^0-9.])") + QRegularExpression::escape(target)
                                        + QStringLiteral("[^0-9.].*\\bTTL="));
    const auto lines = output.splitRef(QRegularExpression(QStringLiteral("[\\r\\n]+")), Qt::SkipEmptyParts);
    for (const QStringRef &line : lines) {
        if (fromTarget.match(line).hasMatch())
            return true;
    }
    return false;
}

QString PingProbe::decodeOutput(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromLocal8Bit(nul < 0 ? bytes : bytes.left(nul));
}

bool PingProbe::answers(const QString &address)
{
    const QString target = Ipv4Address::canonical(address);
    if (target.isEmpty()) {
        qCWarning(lcWorker) << "Not probing" << address << "- not a dotted-decimal IPv4 address";
        return false;
    }

    QProcess ping;
    // Reply lines are matched by their text, so keep them out of translation.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    ping.setProcessEnvironment(environment);
    ping.start(pingProgram(), arguments(target), QIODevice::ReadOnly);
    if (!ping.waitForStarted(-1)) {
        qCWarning(lcWorker) << "Ping for" << target << "could not be started:" << ping.errorString();
        return false;
    }
    // The options above make the command end by itself.
    ping.waitForFinished(-1);

    const QString output = decodeOutput(ping.readAllStandardOutput());
    if (output.trimmed().isEmpty()) {
        // "connect: No route to host" and the like are the network's answer,
        // as for a device that is rebooting; silence on both channels is not.
        const QString error = decodeOutput(ping.readAllStandardError()).trimmed();
        if (error.isEmpty())
            qCWarning(lcWorker) << "Ping for" << target << "printed nothing; exit code" << ping.exitCode();
        else
            qCDebug(lcWorker) << "Ping for" << target << "exit code" << ping.exitCode() << error.left(80);
        return false;
    }
#ifdef Q_OS_WIN
    // Exit status 1 means no reply at all; 0 may still be a router's
    // "unreachable" (and Wine's ping always exits 0), so the reply line decides.
    const bool answered = ping.exitStatus() == QProcess::NormalExit && ping.exitCode() == 0
        && windowsReplyFrom(output, target);
#else
    const bool answered = output.contains(replyMarker(), Qt::CaseSensitive);
#endif
    qCDebug(lcWorker) << "Ping for" << target << (answered ? "answered" : "no answer") << "exit code"
                      << ping.exitCode();
    return answered;
}
