#pragma once

#include <QAtomicInt>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>

// Writes the outcome records into a new workbook on its own thread, one
// worksheet row per record. Created once by the export dialog and started
// again for every export; the GUI thread follows it through progressPercent
// and learns the end from saveFinished.
class Excel_SaveThread : public QThread
{
    Q_OBJECT

public:
    explicit Excel_SaveThread(QObject *parent = nullptr);
    // Waits for a save in progress: the records are never abandoned half-written.
    ~Excel_SaveThread() override;

    // Saves a copy of rows to path + ".xlsx". Refused (false) while an earlier
    // save has not yet been announced through saveFinished.
    bool startSave(const QString &path, const QList<QStringList> &rows);
    // Share of the records written so far, 0..100; 0 when there are none.
    // 100 only means every cell has been written, not that the file is in place.
    int progressPercent() const;
    bool isSaving() const { return saving; }
    // Why the last announced save failed, from the workbook writer; read it
    // after saveFinished(false).
    QString failureReason() const { return failure; }

    // Test seam: runs on the save thread after the last record has been
    // written and before the workbook is saved into place.
    void setBeforeSaveHook(std::function<void()> hook);

signals:
    // Emitted on the thread that owns this object once the save thread has
    // ended; saved is true only when the complete workbook is at its path.
    void saveFinished(bool saved);

protected:
    void run() override;

private:
    bool writeWorkbook();
    void announceEnd();

    QString savePath;
    QList<QStringList> saveRows;
    QAtomicInt rowsWritten;
    bool saving = false;
    bool saved = false;
    QString failure;
    std::function<void()> beforeSaveHook;
};
