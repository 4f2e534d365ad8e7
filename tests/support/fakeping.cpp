/*
 * Writes a shell script called ping into a temporary folder and puts that folder in front of PATH.
 * The test and the script share nothing but files there: the test writes replies and delays named
 * after an address, and the script reads them at each call and appends its arguments to a log,
 * which is parsed back on request. Replies can therefore be added or changed between calls.
 */
#include "fakeping.h"

#include <QDir>
#include <QFile>

namespace {

// Looks up a reply file named after its last argument; without one it reports
// total loss and fails, as iputils ping does for a silent host.
const char script[] = R"sh(#!/bin/sh
here=$(dirname "$0")
for last; do :; done
printf '%s\n' "$*" >> "$here/calls.log"
if [ -f "$here/delays/$last" ]; then sleep "$(cat "$here/delays/$last")"; fi
if [ -f "$here/replies/$last" ]; then
    cat "$here/replies/$last"
    exit 0
fi
echo "PING $last ($last) 56(84) bytes of data."
echo
echo "--- $last ping statistics ---"
echo "3 packets transmitted, 0 received, 100% packet loss, time 410ms"
exit 1
)sh";

} // namespace

// `ready` turns true only after PATH has been changed, so it also tells the destructor whether
// there is something to restore.
FakePing::FakePing()
{
    if (!dir.isValid())
        return;
    QDir(dir.path()).mkpath(QStringLiteral("replies"));
    QDir(dir.path()).mkpath(QStringLiteral("delays"));
    if (!writeFile(QStringLiteral("ping"), QByteArray(script)))
        return;
    QFile::setPermissions(path(QStringLiteral("ping")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    savedPath = qgetenv("PATH");
    // The old PATH stays behind the new folder because the script itself needs dirname, cat and
    // sleep from it.
    qputenv("PATH", QFile::encodeName(dir.path()) + ':' + savedPath);
    ready = true;
}

FakePing::~FakePing()
{
    // Without the check, a failed setup would overwrite PATH with the still empty savedPath.
    if (ready)
        qputenv("PATH", savedPath);
}

void FakePing::answer(const QString &address)
{
    answerWith(address, replyLine(address));
}

void FakePing::answerAll(const QStringList &addresses)
{
    for (const QString &address : addresses)
        answer(address);
}

void FakePing::answerWith(const QString &address, const QByteArray &output)
{
    // The script looks for a file named exactly like its last argument, so another spelling of the
    // same address finds no reply.
    writeFile(QStringLiteral("replies/") + address, output);
}

void FakePing::delay(const QString &address, int seconds)
{
    writeFile(QStringLiteral("delays/") + address, QByteArray::number(seconds));
}

QStringList FakePing::calls() const
{
    QFile log(path(QStringLiteral("calls.log")));
    // The log is created by the first call; until then the list is empty.
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList FakePing::probedAddresses() const
{
    QStringList addresses;
    const QStringList lines = calls();
    for (const QString &line : lines)
        addresses.append(line.section(QLatin1Char(' '), -1));
    return addresses;
}

QByteArray FakePing::replyLine(const QString &address)
{
    return "PING " + address.toUtf8() + " (" + address.toUtf8()
           + ") 56(84) bytes of data.\n"
             "64 bytes from "
           + address.toUtf8() + ": icmp_seq=1 ttl=64 time=0.045 ms\n";
}

QString FakePing::path(const QString &name) const
{
    return dir.filePath(name);
}

bool FakePing::writeFile(const QString &name, const QByteArray &content) const
{
    QFile file(path(name));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}
