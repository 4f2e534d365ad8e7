#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Small file and record helpers shared by the export tests.
class OutcomeFiles
{
public:
    // Every entry of a directory, hidden ones included: a left-over part file shows here.
    static QStringList entries(const QString &dir);
    static QByteArray readFile(const QString &path);
    // Creates the file only when it does not exist yet.
    static bool writeNewFile(const QString &path, const QByteArray &bytes);
    // Records three devices in the job record and returns its outcome rows.
    static QList<QStringList> recordThreeOutcomes(const QString &secondAddress = QStringLiteral("127.0.0.2"));
};
