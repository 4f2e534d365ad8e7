#pragma once

#include "cli/batchoptions.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>

class Excel_SaveThread;
class PackageImage;
class QTimer;
class RunJournal;
class UpgradeThread;

// One run of pellmore-batch on the run engine: checks the input, runs the
// devices, prints their outcomes and a summary, saves the workbook and ends
// with the exit status. Lives on the main thread, which serves the transfers'
// sockets.
class BatchRun final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BatchRun)

public:
    static constexpr int ExitSuccessful = 0;
    static constexpr int ExitNotAllSuccessful = 1;
    static constexpr int ExitBadInput = 2;
    static constexpr int ExitJournalFailed = 4;
    static constexpr int ExitInterrupted = 130;
    static constexpr int ProgressRefreshMs = 250;
    static constexpr qint64 MaxPasswordFileBytes = 4096;

    BatchRun(const BatchOptions &options, std::FILE *out, std::FILE *err, QObject *parent = nullptr);
    ~BatchRun() override;

    // Checks everything given and starts the run: false (after the message on
    // err) when the input is bad, and then nothing was sent to any device.
    bool start();
    // The first call breaks the run off: no new device, transfers cut short,
    // every outcome recorded. finished follows.
    void interrupt();

signals:
    void finished(int exitStatus);

private:
    bool refuse(const QString &message);
    bool readPassword(QString *password);
    bool takePackage();
    bool checkExportTarget();
    bool openJournal();
    void printDeviceEnd(const QStringList &record);
    void printFailure(const QString &text);
    void journalFailed(const QString &text);
    void drawProgress();
    void clearProgress();
    void runEnded();
    void exportEnded(bool saved);
    void finish();
    void print(std::FILE *stream, const QString &line);

    BatchOptions options;
    std::FILE *out;
    std::FILE *err;
    bool liveProgress = false;
    bool progressShown = false;
    bool interrupted = false;
    bool exportFailed = false;
    bool journalBroken = false;
    QStringList addresses;
    std::shared_ptr<const PackageImage> package;
    std::shared_ptr<RunJournal> journal;
    UpgradeThread *worker = nullptr;
    Excel_SaveThread *exporter = nullptr;
    QTimer *progressTimer = nullptr;
};
