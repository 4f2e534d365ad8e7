#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>

// The one record of the current job, shared by the GUI thread and the upgrade
// worker. Every access goes through one mutex, and every per-device update is a
// single operation, so a reader never sees an address counted in one list but
// not yet in doneCount or resultRows.
class JobState
{
public:
    // A consistent copy of every field, taken under the lock.
    struct Snapshot
    {
        bool isRunning = false;
        int devType = 1;
        int doneCount = 0;
        int subProgress = 0;
        QString userName;
        QString password;
        QString filePath;
        QString statusText;
        QString subStatusText;
        QStringList ipList;
        QStringList failList;
        QStringList okList;
        QList<QStringList> resultRows;
    };

    static JobState *instance();

    Snapshot snapshot() const;

    bool isRunning() const;
    int devType() const;
    int doneCount() const;
    int subProgress() const;
    QString userName() const;
    QString password() const;
    QString filePath() const;
    QString statusText() const;
    QString subStatusText() const;
    QStringList ipList() const;
    QStringList failList() const;
    QStringList okList() const;
    QList<QStringList> resultRows() const;

    // Settings written from the window.
    void setDevType(int type);
    void setCredentials(const QString &userName, const QString &password);
    void setFilePath(const QString &path);
    void setIpList(const QStringList &addresses);
    void setSubProgress(int percent, const QString &text);
    void resetSubProgress();

    // Run bookkeeping written by the worker.
    void beginRun();
    void setStatusText(const QString &text);
    // Appends the address to okList or failList, counts the device and appends
    // its outcome row (number, timeStamp, address, resultText, reason, then
    // any further columns) in one step. Returns the device's running number.
    int recordDevice(const QString &address, bool succeeded, const QString &timeStamp,
                     const QString &resultText, const QString &reason = QString(),
                     const QStringList &furtherColumns = QStringList());
    void finishRun(const QString &summary);

    // Test support: back to the initial values.
    void reset();

private:
    JobState() = default;
    JobState(const JobState &) = delete;
    JobState &operator=(const JobState &) = delete;

    mutable std::mutex mutex;
    Snapshot data;
};
