/*
 * Reads a workbook by handing its path to a Python script and turning the JSON the script prints
 * into a ReadWorkbook. A failed script or unparsable output ends the reading early. The cause is
 * then in error and the lists stay empty.
 */
#include "workbookreader.h"

#include "hostcommand.h"
#include "testdirs.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

ReadWorkbook WorkbookReader::read(const QString &path)
{
    ReadWorkbook book;
    // The Debian interpreter, which the python3-openpyxl package serves; a
    // python3 found first on PATH (a virtualenv, pyenv) may lack the module.
    const QString interpreter = QFile::exists(QStringLiteral("/usr/bin/python3"))
                                    ? QStringLiteral("/usr/bin/python3")
                                    : QStringLiteral("python3");
    QByteArray output;
    QByteArray errors;
    if (HostCommand::run(interpreter,
                         {TestDirs::sourceDir() + QStringLiteral("/tests/export/read_workbook.py"),
                          TestDirs::hostPath(path)},
                         &output, &errors)
        != 0) {
        book.error = QStringLiteral("reader failed: ") + QString::fromUtf8(errors);
        return book;
    }
    QJsonParseError parseError;
    // On a parse error this yields an empty object, so calling object() before the error is
    // checked does no harm.
    const QJsonObject root = QJsonDocument::fromJson(output, &parseError).object();
    if (parseError.error != QJsonParseError::NoError) {
        book.error = parseError.errorString();
        return book;
    }
    for (const QJsonValue &name : root.value(QStringLiteral("sheets")).toArray())
        book.sheets.append(name.toString());
    for (const QJsonValue &row : root.value(QStringLiteral("rows")).toArray()) {
        QStringList texts;
        QStringList types;
        for (const QJsonValue &cell : row.toArray()) {
            const QJsonArray pair = cell.toArray();
            // A JSON null becomes a null string. toVariant() also gives text for a number, as 12
            // becomes "12", where toString() on the JSON value itself would give an empty string.
            texts.append(pair.at(0).isNull() ? QString() : pair.at(0).toVariant().toString());
            types.append(pair.at(1).toString());
        }
        book.texts.append(texts);
        book.types.append(types);
    }
    return book;
}
