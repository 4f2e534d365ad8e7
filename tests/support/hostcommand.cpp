/*
 * Offers one call with two implementations. Elsewhere than on Windows, QProcess feeds and reads
 * the program directly; on Windows a detached shell does so through files in a temporary folder,
 * and the code polls for the status file. Both give -1 when no exit status could be had, and leave
 * `out` and `err` unwritten then.
 */
#include "hostcommand.h"

#include "testdirs.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_WIN
namespace {

constexpr int PollMs = 20;

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    // Nothing can be escaped inside single quotes, so each quote closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace
#endif

int HostCommand::run(const QString &program, const QStringList &arguments, QByteArray *out, QByteArray *err,
                     const QByteArray &input, int timeoutMs)
{
#ifdef Q_OS_WIN
    // A bare name is a program of the build machine, where Debian puts it.
    const QString hostProgram = program.contains(QLatin1Char('/')) ? program : QStringLiteral("/usr/bin/") + program;
    QTemporaryDir dir;
    QFile in(dir.filePath(QStringLiteral("in")));
    if (!dir.isValid() || !in.open(QIODevice::WriteOnly) || in.write(input) != input.size())
        return -1;
    // Closing flushes the buffered input, which the shell would otherwise find missing or cut
    // short.
    in.close();
    const auto hostFile = [&dir](const char *name) {
        return shellQuoted(TestDirs::hostPath(dir.filePath(QLatin1String(name))));
    };
    // Placeholders are filled in the redirection part alone, before it is appended, so an argument
    // containing %1 stays as it is.
    QString command = shellQuoted(hostProgram);
    for (const QString &argument : arguments)
        command += QLatin1Char(' ') + shellQuoted(argument);
    // The status appears whole, by a rename, once the program has ended.
    command += QStringLiteral(" <%1 >%2 2>%3; echo $? >%4 && mv %4 %5")
                   .arg(hostFile("in"), hostFile("out"), hostFile("err"), hostFile("status.part"),
                        hostFile("status"));
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command}))
        return -1;
    const QString status = dir.filePath(QStringLiteral("status"));
    const QDeadlineTimer deadline(timeoutMs);
    // qWait keeps the test's event loop turning between looks at the file, so objects living in
    // this thread go on working.
    while (!QFile::exists(status) && !deadline.hasExpired())
        QTest::qWait(PollMs);
    if (!QFile::exists(status))
        return -1;
    if (out)
        *out = readAll(dir.filePath(QStringLiteral("out")));
    if (err)
        *err = readAll(dir.filePath(QStringLiteral("err")));
    bool ok = false;
    const int code = readAll(status).trimmed().toInt(&ok);
    return ok ? code : -1;
#else
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return -1;
    process.write(input);
    // The end of input is signalled only after the queued bytes are written; a program reading to
    // the end would wait forever without it.
    process.closeWriteChannel();
    // This wait blocks the thread's event loop, unlike the polling above. After a timeout, the
    // destructor of QProcess kills the program.
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (out)
        *out = process.readAllStandardOutput();
    if (err)
        *err = process.readAllStandardError();
    return process.exitCode();
#endif
}
