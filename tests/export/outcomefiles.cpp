/*
 * Lists, reads and creates files for the export tests, and fills the shared JobState with one
 * finished run, so that the tests can compare plain Qt values.
 */
#include "outcomefiles.h"

#include "core/run/jobstate.h"

#include <QDir>
#include <QFile>

QStringList OutcomeFiles::entries(const QString &dir)
{
    // QDir sorts by name unless told otherwise, so callers can compare the result with a list in a
    // fixed order.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

QByteArray OutcomeFiles::readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives the same result as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool OutcomeFiles::writeNewFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write(bytes) == bytes.size();
}

QList<QStringList> OutcomeFiles::recordThreeOutcomes(const QString &secondAddress)
{
    // The rows also stay in the shared record, where the dialog finds them after this call.
    JobState *job = JobState::instance();
    job->reset();
    job->beginRun();
    job->recordDevice(QStringLiteral("127.0.0.1"), true, QStringLiteral("2026-12-15 10:00:01"),
                      QStringLiteral("Successful"));
    job->recordDevice(secondAddress, false, QStringLiteral("2026-12-15 10:00:05"), QStringLiteral("Failure"),
                      QStringLiteral("silent: no reply for 30 s, after 1024 of 40000 bytes"));
    job->recordDevice(QStringLiteral("127.0.0.3"), false, QStringLiteral("2026-12-15 10:00:09"),
                      QStringLiteral("IP isn't existence"), QStringLiteral("unreachable: no answer to ping"));
    job->finishRun(QStringLiteral("done"));
    return job->resultRows();
}
