/*
 * Runs the simulator as a child process and turns its merged output into something a test can wait
 * on. start() launches it and polls the text until each requested address is announced. output()
 * drains the pipe into a growing buffer, and start() and sessionLines() search that buffer from
 * its beginning each time, so no line is lost between calls.
 */
#include "devsimprocess.h"

#include "testdirs.h"

#include <QDeadlineTimer>

DevSimProcess::DevSimProcess()
{
    process.setProcessChannelMode(QProcess::MergedChannels);
}

DevSimProcess::~DevSimProcess()
{
    // start() passed --stop-with-stdin, so closing the pipe asks the child to end; terminate() and
    // then kill() follow only after 5 s without an exit each.
    if (process.state() != QProcess::NotRunning) {
        process.closeWriteChannel();
        if (process.waitForFinished(5000))
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

bool DevSimProcess::start(const QStringList &arguments)
{
    // Should the test die, the closed pipe ends the simulator with it.
    process.start(TestDirs::tool(QStringLiteral("pellmore-devsim")),
                  TestDirs::hostPaths(arguments) + QStringList {QStringLiteral("--stop-with-stdin")});
    if (!process.waitForStarted(10000)) {
        qWarning("pellmore-devsim did not start: %s", qPrintable(process.errorString()));
        return false;
    }
    const int tcp = arguments.indexOf(QStringLiteral("--tcp"));
    const QStringList addresses = tcp >= 0 && tcp + 1 < arguments.size()
                                      ? arguments.at(tcp + 1).split(QLatin1Char(','))
                                      : QStringList();
    const int tftp = arguments.indexOf(QStringLiteral("--tftp"));
    const QString tftpAddress = tftp >= 0 ? arguments.value(tftp + 1) : QString();
    const QDeadlineTimer deadline(20000);
    for (;;) {
        bool all = tftpAddress.isEmpty() || output().contains(QStringLiteral("TFTP on %1:").arg(tftpAddress));
        for (const QString &address : addresses)
            all = all && output().contains(QStringLiteral("TCP on %1:").arg(address));
        if (all)
            return true;
        if (process.state() == QProcess::NotRunning || deadline.hasExpired()) {
            qWarning("pellmore-devsim did not start: %s", qPrintable(output()));
            return false;
        }
        process.waitForReadyRead(100);
    }
}

QString DevSimProcess::output()
{
    printed += QString::fromUtf8(process.readAll());
    return printed;
}

QStringList DevSimProcess::sessionLines(const QString &address)
{
    QStringList lines;
    const QStringList all = output().split(QLatin1Char('\n'));
    for (const QString &line : all) {
        if (line.startsWith(address + QLatin1String(": ")))
            lines.append(line);
    }
    return lines;
}

bool DevSimProcess::waitForExit(int ms)
{
    const bool finished = process.waitForFinished(ms);
    // Collects what the child printed up to its exit.
    output();
    return finished;
}
