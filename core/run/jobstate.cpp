#include "core/run/jobstate.h"

namespace {

// The worker appends to these lists in place. Readers get a copy with an array
// of its own, so an append never has to decide from a shared reference count
// whether a reader still looks at the array it grows.
template<typename T>
QList<T> ownCopy(const QList<T> &list)
{
    QList<T> copy;
    copy.reserve(list.size());
    for (const T &item : list)
        copy.append(item);
    return copy;
}

// Texts written by the workers are stored with data of their own: with
// several devices side by side, one worker thread may replace a text while
// another still drops its reference to the same shared data, and that
// hand-over through Qt's reference count is invisible to ThreadSanitizer.
QString ownText(const QString &text)
{
    return QString(text.constData(), text.size());
}

} // namespace

JobState *JobState::instance()
{
    // Never freed: the record outlives every thread that may still read it.
    static JobState *const record = new JobState;
    return record;
}

JobState::Snapshot JobState::snapshot() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    Snapshot copy = data;
    copy.failList = ownCopy(data.failList);
    copy.okList = ownCopy(data.okList);
    copy.resultRows = ownCopy(data.resultRows);
    return copy;
}

#define PELLMORE_JOB_GETTER(type, name)                \
    type JobState::name() const                        \
    {                                                  \
        const std::lock_guard<std::mutex> lock(mutex); \
        return data.name;                              \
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

#undef PELLMORE_JOB_GETTER

QStringList JobState::failList() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return ownCopy(data.failList);
}

QStringList JobState::okList() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return ownCopy(data.okList);
}

QList<QStringList> JobState::resultRows() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return ownCopy(data.resultRows);
}

void JobState::setDevType(int type)
{
    const std::lock_guard<std::mutex> lock(mutex);
    data.devType = type;
}

void JobState::setCredentials(const QString &userName, const QString &password)
{
    const std::lock_guard<std::mutex> lock(mutex);
    data.userName = userName;
    data.password = password;
}

void JobState::setFilePath(const QString &path)
{
    const std::lock_guard<std::mutex> lock(mutex);
    data.filePath = path;
}

void JobState::setIpList(const QStringList &addresses)
{
    const std::lock_guard<std::mutex> lock(mutex);
    data.ipList = addresses;
}

void JobState::setSubProgress(int percent, const QString &text)
{
    const std::lock_guard<std::mutex> lock(mutex);
    data.subProgress = percent;
    data.subStatusText = ownText(text);
}

void JobState::resetSubProgress()
{
    const std::lock_guard<std::mutex> lock(mutex);
    data.subProgress = 0;
}

void JobState::beginRun()
{
    const std::lock_guard<std::mutex> lock(mutex);
    data.isRunning = true;
    data.doneCount = 0;
    data.statusText = QString();
    data.failList.clear();
    data.okList.clear();
    data.resultRows.clear();
}

void JobState::setStatusText(const QString &text)
{
    const std::lock_guard<std::mutex> lock(mutex);
    data.statusText = ownText(text);
}

int JobState::recordDevice(const QString &address, bool succeeded, const QString &timeStamp,
                           const QString &resultText, const QString &reason,
                           const QStringList &furtherColumns)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (succeeded)
        data.okList.append(ownText(address));
    else
        data.failList.append(ownText(address));
    ++data.doneCount;
    QStringList row {QString::number(data.doneCount), ownText(timeStamp), ownText(address),
                     ownText(resultText), ownText(reason)};
    for (const QString &column : furtherColumns)
        row.append(ownText(column));
    data.resultRows.append(row);
    return data.doneCount;
}

void JobState::finishRun(const QString &summary)
{
    const std::lock_guard<std::mutex> lock(mutex);
    data.isRunning = false;
    data.statusText = ownText(summary);
}

void JobState::reset()
{
    const std::lock_guard<std::mutex> lock(mutex);
    data = Snapshot();
}
