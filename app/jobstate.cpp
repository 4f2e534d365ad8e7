/*
 * Keeps the state of a job in one process-wide record that threads share. Setters, getters and the
 * run methods all take the same mutex, and reads hand out copies, so no caller holds a reference
 * into the record. A run goes from beginRun through one recordDevice per outcome to finishRun,
 * while the inputs are set separately.
 */
#include "app/jobstate.h"

#include <QMutexLocker>

JobState *JobState::instance()
{
    // Never freed: the record outlives every thread that may still read it.
    static JobState *const record = new JobState;
    return record;
}

JobState::Snapshot JobState::snapshot() const
{
    QMutexLocker lock(&mutex);
    return data;
}

// Each getter locks on its own, so two calls in a row can straddle a change; values that must
// agree with each other have to come from one snapshot().
#define PELLMORE_JOB_GETTER(type, name)   \
    type JobState::name() const           \
    {                                     \
        QMutexLocker lock(&mutex);        \
        return data.name;                 \
    }

PELLMORE_JOB_GETTER(bool, isRunning)
PELLMORE_JOB_GETTER(int, devType)
PELLMORE_JOB_GETTER(int, doneCount)
PELLMORE_JOB_GETTER(int, subProgress)
PELLMORE_JOB_GETTER(QString, userName)
PELLMORE_JOB_GETTER(QString, password)
PELLMORE_JOB_GETTER(QString, filePath)
PELLMORE_JOB_GETTER(QString, statusText)
PELLMORE_JOB_GETTER(QString, subStatusText)
PELLMORE_JOB_GETTER(QStringList, ipList)
PELLMORE_JOB_GETTER(QStringList, failList)
PELLMORE_JOB_GETTER(QStringList, okList)
PELLMORE_JOB_GETTER(QList<QStringList>, resultRows)

#undef PELLMORE_JOB_GETTER

void JobState::setDevType(int type)
{
    QMutexLocker lock(&mutex);
    data.devType = type;
}

void JobState::setCredentials(const QString &userName, const QString &password)
{
    QMutexLocker lock(&mutex);
    data.userName = userName;
    data.password = password;
}

void JobState::setFilePath(const QString &path)
{
    QMutexLocker lock(&mutex);
    data.filePath = path;
}

void JobState::setIpList(const QStringList &addresses)
{
    QMutexLocker lock(&mutex);
    data.ipList = addresses;
}

void JobState::setSubProgress(int percent, const QString &text)
{
    QMutexLocker lock(&mutex);
    data.subProgress = percent;
    data.subStatusText = text;
}

void JobState::resetSubProgress()
{
    QMutexLocker lock(&mutex);
    data.subProgress = 0;
}

// Clears only the results of the run before: the device type, credentials, file path and address
// list stay as they were set.
void JobState::beginRun()
{
    QMutexLocker lock(&mutex);
    data.isRunning = true;
    data.doneCount = 0;
    data.statusText = QString();
    data.failList.clear();
    data.okList.clear();
    data.resultRows.clear();
}

void JobState::setStatusText(const QString &text)
{
    QMutexLocker lock(&mutex);
    data.statusText = text;
}

int JobState::recordDevice(const QString &address, bool succeeded, const QString &timeStamp,
                           const QString &resultText)
{
    QMutexLocker lock(&mutex);
    if (succeeded)
        data.okList.append(address);
    else
        data.failList.append(address);
    // Raised before the row is built, so the first row after beginRun is numbered 1 and the
    // returned count equals the number in that row.
    ++data.doneCount;
    data.resultRows.append({QString::number(data.doneCount), timeStamp, address, resultText});
    return data.doneCount;
}

void JobState::finishRun(const QString &summary)
{
    QMutexLocker lock(&mutex);
    // The flag and the summary change under one lock, so a snapshot cannot show the ended run with
    // its previous status text.
    data.isRunning = false;
    data.statusText = summary;
}

// Unlike beginRun, this also drops the inputs, credentials and address list included.
void JobState::reset()
{
    QMutexLocker lock(&mutex);
    data = Snapshot();
}
