#pragma once

#include <QObject>
#include <QString>

struct lxw_workbook;
struct lxw_worksheet;

// The program's only door to spreadsheets: one new workbook written straight
// in the .xlsx format, with no spreadsheet program behind it.
//
// The workbook is built in a hidden part file next to the target and moved to
// the target only when it is complete, and only if nothing has appeared there
// in the meantime: an existing file is never replaced and a failed or
// abandoned workbook leaves nothing behind.
class QExcel : public QObject
{
    Q_OBJECT

public:
    QExcel();
    ~QExcel() override;

    // Starts a new workbook for path with one empty worksheet, "Sheet1".
    // Refuses an existing file and an empty path and then creates nothing.
    bool createWorkbook(const QString &path);
    // Makes the named worksheet the one writeCell fills.
    bool chooseSheet(const QString &name);
    // Stores text as a text cell (also when it looks like a number or a date).
    // Rows and columns count from 1. Refused once the workbook has been saved.
    bool writeCell(int row, int column, const QString &text);
    // Writes the workbook and moves it to workbookPath. A workbook is written
    // once: after a successful save it is closed and further cells are refused,
    // so both calls return true again without touching the file.
    bool saveWorkbookAs();
    bool saveWorkbook();
    // Releases the workbook and removes an unsaved part file; safe to repeat.
    void quitExcel();

    QString path() const { return workbookPath; }
    // Why the last refused call failed, in words an operator can act on
    // ("No such file or directory", "Permission denied", ...).
    QString errorString() const { return lastError; }
    bool isSaved() const { return saved; }

private:
    bool createPartFile();
    void discardPartFile();

    lxw_workbook *book = nullptr;
    lxw_worksheet *sheet = nullptr;
    QString workbookPath;
    QString partPath;
    QString lastError;
    bool saved = false;
};
