#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <mutex>

// The run's outcome records on disk, one CSV line per device as it ends, in
// the workbook's columns (number, time, address as typed, result). Every line
// is on disk before the next is written, so a crash or a power cut loses at
// most the devices in flight. The file is created exclusively and never
// replaced. Any thread.
class RunJournal final
{
public:
    RunJournal() = default;
    RunJournal(const RunJournal &) = delete;
    RunJournal &operator=(const RunJournal &) = delete;

    // Where the journals of runs without a path of their own go: the
    // application data folder's "runs".
    static QString defaultFolder();
    // A new file in defaultFolder() named after the current time
    // (yyyyMMdd-hhmmss, "-2", "-3", ... when a run of the same second already
    // has one).
    bool createInDefaultFolder(QString *error = nullptr);
    // Creates path, which must not exist yet, and writes the header line.
    bool create(const QString &path, QString *error = nullptr);
    bool isOpen() const { return file.isOpen(); }
    QString path() const { return file.fileName(); }

    // Appends one outcome record and waits until it is on disk.
    bool append(const QStringList &record);

    // The addresses whose last record in the journal at path is not
    // "Successful", in the order of their first appearance.
    static bool failedAddresses(const QString &path, QStringList *addresses, QString *error = nullptr);

    static QByteArray csvLine(const QStringList &fields);
    // Splits one line written by csvLine; false when it is not such a line.
    static bool parseCsvLine(const QByteArray &line, QStringList *fields);

private:
    // Writes the line and waits until it is on disk.
    bool writeLine(const QByteArray &line);

    std::mutex mutex;
    QFile file;
};
