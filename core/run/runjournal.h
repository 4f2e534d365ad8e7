#pragma once

#include <QFile>
#include <QList>
#include <QString>
#include <QStringList>

#include <mutex>

class QDateTime;

// The run's outcome records on disk, in the workbook's columns (number, time,
// address as typed, result, reason); the times are ISO 8601 with the offset
// from UTC, so that a journal read elsewhere still names the moment. Before
// the first device starts, every target of the run has a "Planned" line
// (number: its place in the list); then each device gets its outcome line as
// it ends (number: the order of ending). Every write is on disk before the
// next device starts, so after a crash or a power cut every target still has
// a line, at worst "Planned". The file is created exclusively and never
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
    // Before create(): the journal of a fleet also has the columns type,
    // group, package, transfer (what the transfer agreed with the device, such
    // as TFTP options) and throughput (package bytes a second).
    void setTargetColumns(bool on) { targetColumns = on; }
    bool hasTargetColumns() const { return targetColumns; }
    // Before create(): the journal of a window run also names the run's device
    // type and package path, on a line after the header that starts with '#'
    // (see WindowRunTag), so that the window can offer the run again after a
    // crash. Readers skip lines starting with '#' they do not know.
    void setWindowRun(int devType, const QString &packagePath);
    // The first field of the window run's line.
    static constexpr const char *WindowRunTag = "#window-run";
    bool isOpen() const { return file.isOpen(); }
    QString path() const { return file.fileName(); }

    // One "Planned" line for each address, written and put on disk at once;
    // with the target columns, targets holds each address's further columns.
    bool appendPlan(const QStringList &addresses, const QString &time,
                    const QList<QStringList> &targets = QList<QStringList>());
    // Appends one outcome record and waits until it is on disk.
    bool append(const QStringList &record);
    // Why the last write failed.
    QString errorString() const;

    // The result texts a journal holds.
    static const QStringList &knownResults();
    // A time as the journal writes it: 2026-12-17T01:18:26+01:00.
    static QString timeText(const QDateTime &time);

    // What a journal on disk says about its devices.
    struct Contents
    {
        struct Device
        {
            QString address; // the first text of the address in the journal
            QString result; // of the device's last record
            // Of the device's last record; empty without the target columns.
            QString type;
            QString group;
            QString package;
        };
        bool targetColumns = false; // the header has type, group, package, ...
        int records = 0; // device records, "Planned" ones included
        QString firstTime; // the time field of the first device record
        // A window run's own line: its device type and package path.
        bool windowRun = false;
        int windowDevType = -1;
        QString windowPackagePath;
        QList<Device> devices; // in the order of their first appearance
    };

    // Reads the journal at path; addresses count by value (10.0.0.01 is
    // 10.0.0.1). A torn or zero-filled end of any length (a power cut) is
    // skipped with a warning; a line that is not a journal line and is
    // followed by one that is refuses the file.
    static bool read(const QString &path, Contents *contents, QString *error = nullptr,
                     QStringList *warnings = nullptr);
    // read() for a retry: a journal without a device record is refused, as it
    // cannot tell which devices were meant.
    static bool readForRetry(const QString &path, Contents *contents, QString *error = nullptr,
                             QStringList *warnings = nullptr);
    // The addresses of contents whose last record is neither "Successful" nor
    // "Current", in the order of their first appearance.
    static QStringList notSuccessful(const Contents &contents);
    // Whether the run reached its end: every device has an outcome. A device
    // whose last record is still "Planned" was waiting or in flight when the
    // program or the workstation went down.
    static bool ended(const Contents &contents);
    // "Successful" and "Current": what a retry passes over.
    static bool isGood(const QString &result);
    // readForRetry() and notSuccessful() in one.
    static bool failedAddresses(const QString &path, QStringList *addresses, QString *error = nullptr,
                                QStringList *warnings = nullptr);

    static QByteArray csvLine(const QStringList &fields);
    // Splits one line written by csvLine (or one with another separator, as
    // spreadsheets write in many locales); false when it is not such a line.
    static bool parseCsvLine(const QByteArray &line, QStringList *fields, char separator = ',');

private:
    // Writes the bytes and waits until they are on disk; on failure lastError
    // has the system's reason.
    bool writeLine(const QByteArray &line);

    mutable std::mutex mutex;
    QFile file;
    QString lastError;
    bool targetColumns = false;
    bool windowRun = false;
    int windowDevType = -1;
    QString windowPackagePath;
};
