#pragma once

#include "cli/batchoptions.h"
#include "cli/deviceline.h"
#include "cli/summaryline.h"
#include "cli/targetplanner.h"
#include "cli/terminaloutput.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>

struct DeviceOutcome;
class CheckMode;
class Excel_SaveThread;
class QTimer;
class RunJournal;
class UpgradeThread;

// One run of pellmore-batch on the run engine: plans the targets, runs the
// devices (or only checks them), prints their outcomes and a summary, saves
// the workbook and ends with the exit status. Lives on the main thread, which
// serves the transfers' sockets; its output leaves through a writer of its
// own, never blocking them.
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

    BatchRun(const BatchOptions &options, std::FILE *out, std::FILE *err, QObject *parent = nullptr);
    ~BatchRun() override;

    // Checks everything given and starts the run: false (after the message on
    // err) when the input is bad, and then nothing was sent to any device. A
    // retry with no device left says so and finishes with ExitSuccessful.
    bool start();
    // The first step of a stop (SignalSteps): no further device starts, the
    // transfers in flight end by their own limits; every outcome is recorded
    // and finished follows with 128 + signalNumber, the first event's. A
    // check ends at once.
    void stopStartingDevices(int signalNumber);
    // The second step: the devices in flight are broken off. (The third ends
    // the program at once, outside the event loop.)
    void breakOffDevices();
    // --stop-with-parent: says that the program that started the run went
    // away (what says how it was seen); the step it takes, a hangup's, comes
    // from SignalSteps as any other.
    void callerGone(const QString &what);

signals:
    void finished(int exitStatus);

private:
    bool refuse(const QString &message);
    bool checkJournalTarget();
    bool startCheck();
    void startProgress();
    bool checkExportTarget();
    bool openJournal();
    void printDeviceEnd(const DeviceOutcome &outcome);
    // Some target is watched back or reads its version: the workbook gets
    // the columns that say so.
    bool provesUpgrades() const;
    void journalFailed(const QString &text);
    void drawProgress();
    void runEnded();
    // The header row, then one row per device recorded.
    QList<QStringList> workbookRows() const;
    void exportEnded(bool saved);
    // The canary or the failure limit kept devices back.
    bool heldBySafetyStop() const;
    void finish();

    BatchOptions options;
    TerminalOutput output;
    TargetPlanner planner;
    QElapsedTimer clock;
    int firstSignal = 0;
    bool exportFailed = false;
    bool journalBroken = false;
    QString runId;
    QMap<QString, int> resultCounts;
    SummaryLine summaryLine;
    DeviceLine deviceLine {0};
    CheckMode *check = nullptr;
    std::shared_ptr<RunJournal> journal;
    UpgradeThread *worker = nullptr;
    Excel_SaveThread *exporter = nullptr;
    QTimer *progressTimer = nullptr;
};
