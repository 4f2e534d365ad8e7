/*
 * Runs snmpd as a child process for a test. start() writes the given configuration into the
 * object's temporary folder, points net-snmp's environment variables at that folder and launches
 * the program; each failure on the way returns false with its reason in the caller's string.
 * stop() ends the child, politely first and then by force.
 */
#include "snmpdprocess.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <csignal>

#include <sys/prctl.h>

bool SnmpdProcess::start(const QString &address, const QByteArray &config, QString *error)
{
    const auto fail = [error](const QString &why) {
        *error = why;
        return false;
    };
    const QString daemon
        = QStandardPaths::findExecutable(QStringLiteral("snmpd"), {QStringLiteral("/usr/sbin")});
    if (daemon.isEmpty())
        return fail(QStringLiteral("snmpd not found: tools/setup.sh test installs it"));
    if (!dir.isValid() || !QDir(dir.path()).mkpath(QStringLiteral("state")))
        return fail(QStringLiteral("no temporary folder for snmpd"));
    QFile file(dir.filePath(QStringLiteral("snmpd.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return fail(QStringLiteral("cannot write %1").arg(file.fileName()));
    // Closed before the launch, so that the buffered text is on disk when snmpd reads it.
    file.close();

    // The changes go into a copy for the child; the test process keeps its own environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("SNMPCONFPATH"), dir.path());
    environment.insert(QStringLiteral("SNMP_PERSISTENT_DIR"), dir.filePath(QStringLiteral("state")));
    environment.insert(QStringLiteral("MIBS"), QString());
    environment.insert(QStringLiteral("MIBDIRS"), QString());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // -f: foreground; -Lo: log to standard output; -C: only the -c file.
    process.start(daemon,
                  {QStringLiteral("-f"), QStringLiteral("-Lo"), QStringLiteral("-C"), QStringLiteral("-c"),
                   file.fileName(), QStringLiteral("-p"), dir.filePath(QStringLiteral("snmpd.pid")),
                   QStringLiteral("udp:%1:161").arg(address)});
    // Shows that the program was executed, no more: if it then exits over its configuration or
    // port, isRunning() turns false later.
    if (!process.waitForStarted())
        return fail(process.errorString());
    return true;
}

void SnmpdProcess::stop()
{
    // Makes a second call harmless, such as the destructor's after a test has called stop().
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(StopLimitMs))
        process.kill();
    process.waitForFinished(StopLimitMs);
}

void SnmpdProcess::Daemon::setupChildProcess()
{
    // In the child, before snmpd runs: SIGTERM when the test process dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}
