#pragma once

#include "core/run/jobstate.h"
#include "core/run/runengine.h"
#include "core/run/runoptions.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

class PackageImage;

// The background worker of a batch run: runs the job's addresses through the
// run engine, which probes each device, hands every device that answers to the
// transfer of a subclass and records the outcome in the job record. It never
// talks to widgets.
class UpgradeThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int DevicePauseMs = RunOptions::DefaultPauseMs; // pause between two devices

    explicit UpgradeThread(QObject *parent = nullptr);
    // Subclasses stop their transfer and wait() in their own destructor.
    ~UpgradeThread() override;

    // GUI thread. Starts a run that sends `package`, the copy checked for it,
    // to every device of the job. Refuses (false) while a run of any worker is
    // under way.
    bool startUpgrade(std::shared_ptr<const PackageImage> package);
    // The same over targets that each carry their own package (and login).
    bool startRun(const QList<RunTarget> &targets);
    // GUI thread: empties the queue, cuts the transfers short and waits for the
    // run to end. The devices in progress are recorded as usual.
    void breakUpgrade();
    // Any thread: the same break without waiting; finished() follows.
    void requestBreak();
    // Any thread: no further device starts, while the transfers in flight
    // go on to their own end; finished() follows.
    void stopStartingDevices();

    // The transfer of one device, on the worker thread, with the run's package
    // copy and the address as typed in the list. Implementations take the address through
    // Ipv4Address::canonical() before any network use. Blocks until the transfer
    // has ended; true only if it succeeded.
    virtual bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip) = 0;
    // The same in one of the slots of a run with several devices at once. A
    // worker that serves several slots overrides it; slot 0 is transmitFile().
    virtual bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip,
                              int slot);
    // The transfer of one target: by default transmitFile() with the
    // target's package and address.
    virtual bool transmitTarget(const RunTarget &target, int slot);
    // GUI thread: makes every transfer in progress end promptly (transmitFile
    // then returns false). Safe when no transfer is in progress.
    virtual void breakTransmission() = 0;

    void setDevicePause(int ms);
    // GUI thread, between runs: how the next runs go. The pause is that of
    // setDevicePause().
    void setRunOptions(const RunOptions &options);
    RunOptions runOptions() const;
    RunEngine *engine() const { return runEngine; }

public slots:
    // GUI thread. The progress of the transfer in slot 0.
    void subProgressSlot(float percent, const QString &text);

protected:
    void run() override;

    // GUI thread, before a run starts: makes the transfer objects for
    // `count` slots. The default serves one.
    virtual void prepareSlots(int count);
    // True once breakUpgrade() has been called for the current run. A transfer
    // that waits in steps may also test it, so a break that arrives just before
    // transmitFile() starts is not missed.
    bool isBreakRequested() const;
    int devicePause() const { return runEngine->pause(); }
    int sendInterval() const { return options.sendIntervalMs; }
    // From a transfer of one slot: its progress for the job record and the
    // live display.
    void reportSlotProgress(int slot, float percent, const QString &text);
    // From a transfer of one slot: the package bytes it has sent so far.
    void reportSlotBytesSent(int slot, qint64 bytes);
    // From a transfer of one slot: what it agreed with the device.
    void reportSlotNote(int slot, const QString &text);
    // From transmitFile, on the slot's thread, before it returns false: why
    // the device failed. A reason that came later would meet the next device.
    // Virtual so that a test's worker sees the reasons of transfers it drives itself.
    virtual void reportFailureReason(int slot, const OutcomeReason &reason);

    JobState *jobState;

private:
    friend class FleetUpgrade;

    // The transfers of a worker that serves another's run report into that
    // run's engine.
    void reportInto(UpgradeThread *outer) { reportTarget = outer; }
    RunEngine *reportEngine() const { return reportTarget ? reportTarget->runEngine : runEngine; }

    RunEngine *runEngine;
    UpgradeThread *reportTarget = nullptr;
    QList<RunTarget> runTargets;
    // GUI thread, between runs; the pause lives in the engine, where it may
    // also change during a run.
    RunOptions options;

    // Only one run may exist across all workers; JobState::isRunning() is only
    // set once the thread has begun, too late to refuse a second start.
    static std::atomic<bool> runClaimed;
};
