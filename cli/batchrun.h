#pragma once

#include "cli/batchoptions.h"
#include "cli/outputwriter.h"
#include "cli/packageuse.h"
#include "core/run/inventory.h"
#include "core/run/runtarget.h"

#include "core/run/reachabilitycheck.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdio>
#include <memory>

struct DeviceOutcome;
class Excel_SaveThread;
class PackageImage;
class QTimer;
class RunJournal;
class UpgradeThread;

// One run of pellmore-batch on the run engine: checks the input, runs the
// devices, prints their outcomes and a summary, saves the workbook and ends
// with the exit status. Lives on the main thread, which serves the transfers'
// sockets; its output leaves through a writer of its own, never blocking them.
class BatchRun final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BatchRun)

public:
    static constexpr int ExitSuccessful = 0;
    static constexpr int ExitNotAllSuccessful = 1;
    static constexpr int ExitBadInput = 2;
    static constexpr int ExitHeld = 3;
    static constexpr int ExitNotWritten = 4;
    // After a signal: 128 + its number (130 SIGINT, 143 SIGTERM, 129 SIGHUP).
    static constexpr int ExitSignalBase = 128;
    static constexpr int ProgressRefreshMs = 250;
    static constexpr qint64 MaxPasswordFileBytes = 4096;

    BatchRun(const BatchOptions &options, std::FILE *out, std::FILE *err, QObject *parent = nullptr);
    ~BatchRun() override;

    // Checks everything given and starts the run: false (after the message on
    // err) when the input is bad, and then nothing was sent to any device.
    bool start();
    // A signal's steps: the first starts no further device and lets the
    // transfers in flight end by their own limits; the second breaks those
    // off; every outcome is recorded and finished follows. (The third ends
    // the program at once, outside the event loop.)
    void interrupt(int signalNumber);

signals:
    void finished(int exitStatus);

private:
    bool refuse(const QString &message);
    // Where the lines for people go: standard error when standard output
    // carries JSON.
    std::FILE *humanOut() const { return options.json ? err : out; }
    bool checkJournalTarget();
    bool startCheck();
    void checkEnded();
    bool planList();
    bool planInventory();
    bool keepRowsToRetry(QList<Inventory::Row> *rows);
    bool hasType(int devType) const;
    void startProgress();
    bool readPasswords(const QStringList &users, QHash<QString, QString> *passwords);
    bool readPassword(QString *password);
    void warnIfOthersMayRead(const QString &path);
    // Checks the package at path for devType and adds its copy to packages;
    // where leads each message.
    bool takePackage(const QString &path, int devType, const QString &where);
    bool checkExportTarget();
    bool openJournal();
    void printDeviceEnd(const DeviceOutcome &outcome);
    void printFailure(const QString &text);
    void journalFailed(const QString &text);
    void drawProgress();
    void clearProgress();
    void runEnded();
    void exportEnded(bool saved);
    // The canary or the failure limit kept devices back.
    bool heldBySafetyStop() const;
    void finish();
    void print(std::FILE *stream, const QString &line);
    // Any thread: a log line, after the live line is cleared.
    void printLogLine(const QString &line);
    static void handleLogMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // The run whose output log messages join; one at a time.
    static std::atomic<BatchRun *> logTarget;
    QtMessageHandler previousHandler = nullptr;

    BatchOptions options;
    std::FILE *out;
    std::FILE *err;
    bool liveProgress = false;
    // Also read and cleared by log messages from other threads.
    std::atomic<bool> progressShown {false};
    QElapsedTimer clock;
    int firstSignal = 0;
    int signalCount = 0;
    bool exportFailed = false;
    bool journalBroken = false;
    QStringList addresses;
    QString runId;
    QMap<QString, int> resultCounts;
    ReachabilityCheck *check = nullptr;
    QList<ReachabilityCheck::Result> checked;
    QList<RunTarget> targets;
    QList<PackageUse> packages;
    // The password of a run with one login, for the job record.
    QString singlePassword;
    std::shared_ptr<RunJournal> journal;
    UpgradeThread *worker = nullptr;
    Excel_SaveThread *exporter = nullptr;
    QTimer *progressTimer = nullptr;
    // Declared last, so destroyed first: what still waits is written out.
    OutputWriter writer;
};
