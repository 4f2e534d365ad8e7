#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A workbook as read back by openpyxl (read_workbook.py), not by the writer.
struct ReadWorkbook
{
    QString error; // empty when the file was read
    QStringList sheets;
    QList<QStringList> texts; // the first sheet, row by row
    QList<QStringList> types; // openpyxl's data type of each cell ("s" = string)
};

class WorkbookReader
{
public:
    static ReadWorkbook read(const QString &path);
};
