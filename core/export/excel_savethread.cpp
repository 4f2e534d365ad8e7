#include "core/export/excel_savethread.h"

#include "core/export/qexcel.h"
#include "core/logging/logging.h"

Excel_SaveThread::Excel_SaveThread(QObject *parent)
    : QThread(parent)
{
    // Queued to this object's thread: by the time the end is announced the save
    // thread has left run(), so a new save may start from the slot.
    connect(this, &QThread::finished, this, &Excel_SaveThread::announceEnd);
}

Excel_SaveThread::~Excel_SaveThread()
{
    wait();
}

bool Excel_SaveThread::startSave(const QString &path, const QList<QStringList> &rows)
{
    if (saving) {
        qCWarning(lcExport) << "a save is still in progress; not starting another";
        return false;
    }
    saving = true;
    saved = false;
    failure.clear();
    savePath = path;
    saveRows.clear();
    saveRows.append(rows);
    // Reset here, not on the save thread, so that a poll before the thread runs
    // never shows the previous save's count.
    rowsWritten.storeRelease(0);
    start();
    return true;
}

int Excel_SaveThread::progressPercent() const
{
    if (saveRows.isEmpty())
        return 0;
    return int(double(rowsWritten.loadAcquire()) / saveRows.size() * 100.0);
}

void Excel_SaveThread::setBeforeSaveHook(std::function<void()> hook)
{
    beforeSaveHook = std::move(hook);
}

void Excel_SaveThread::run()
{
    saved = writeWorkbook();
}

bool Excel_SaveThread::writeWorkbook()
{
    QExcel excel;
    const QString name = savePath + QStringLiteral(".xlsx");
    if (!excel.createWorkbook(name) || !excel.chooseSheet(QStringLiteral("Sheet1"))) {
        failure = excel.errorString();
        return false;
    }

    // The workbook reaches its path only once, complete: no empty workbook is
    // put there first and no cell is written after it has been placed.
    for (int i = 0; i < saveRows.size(); ++i) {
        const QStringList &record = saveRows.at(i);
        for (int j = 0; j < record.size(); ++j) {
            if (!excel.writeCell(i + 1, j + 1, record.at(j))) {
                failure = excel.errorString();
                return false;
            }
        }
        rowsWritten.storeRelease(i + 1);
    }
    if (beforeSaveHook)
        beforeSaveHook();
    if (!excel.saveWorkbookAs()) {
        failure = excel.errorString();
        return false;
    }
    qCInfo(lcExport) << "saved" << saveRows.size() << "records to" << name;
    return true;
}

void Excel_SaveThread::announceEnd()
{
    saving = false;
    emit saveFinished(saved);
}

#include "moc_excel_savethread.cpp"
