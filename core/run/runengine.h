#pragma once

#include "core/run/deviceoutcome.h"
#include "core/run/rebootwatch.h"
#include "core/run/runoptions.h"
#include "core/run/runtarget.h"
#include "core/run/versionreading.h"
#include "core/transfer/outcomereason.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class JobState;
class PackageImage;
class RunJournal;

// The run loop that both front ends share. It takes the targets in list
// order, probes each device and hands every device that answers to the
// transfer, in up to RunOptions::atOnce slots side by side, with the canary
// and the failure limit of the options. Devices of one group go at most
// RunOptions::groupAtOnce at a time: a slot takes the next device whose group
// has room, and a device that fails holds the rest of its group (recorded
// "Held" at once) unless the options say otherwise. A failed canary, the
// failure limit, a break or a journal that cannot be written stop the run
// instead, and hold every device left for that cause, the failed device's
// group included. Every target ends in exactly one outcome record with a
// reason, in the run journal and (held ones as the options say) in the job
// record, however the run ends: a device that never started is "Held" with
// the cause. The journal lists every target before the first device starts;
// once it cannot be written, no further device starts.
// The status texts are those of the window. run() blocks its caller;
// everything else may be called from any thread.
class RunEngine final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RunEngine)

public:
    // The transfer of one device in one slot; blocks until it has ended.
    using Transfer = std::function<bool(const RunTarget &target, int slot)>;
    using Probe = std::function<bool(const QString &address)>;
    using VersionRead = RebootWatch::VersionRead;

    // What a slot is doing, for a live display.
    struct SlotState
    {
        QString address; // empty while the slot waits
        int percent = 0;
        OutcomeReason failure; // the transfer's reason, when it failed
        QDateTime started;
        qint64 bytesSent = 0;
        QString note; // what the transfer agreed with the device
    };

    // Why the devices still queued did not start.
    enum class Hold { None, Break, Canary, FailureLimit, Journal };
    // "break", "canary", "failure limit", "journal"; empty for None.
    static QString holdName(Hold hold);
    // What DeviceOutcome::heldBy says of a device its group's failure held.
    static const QString GroupFailureHold;

    explicit RunEngine(JobState *jobState, QObject *parent = nullptr);
    ~RunEngine() override;

    // Test seam: the ping probe.
    void setProbe(Probe probe);
    // Test seam: whether an "UPGRADE SAFELY" device accepts a connection again
    // after its reboot.
    void setPortProbe(Probe probe);
    // How a target's firmware version is read; without one, no version is read.
    void setVersionRead(VersionRead read);

    // The journal this run writes; without one, run() creates a new file in
    // RunJournal::defaultFolder().
    void setJournal(std::shared_ptr<RunJournal> journal);

    // Runs the targets through transfer with options and returns once every
    // slot has ended.
    void run(const QList<RunTarget> &targets, const RunOptions &options, const Transfer &transfer);
    // The targets of a run of one package over addresses.
    static QList<RunTarget> targetsOf(const QStringList &addresses,
                                      const std::shared_ptr<const PackageImage> &package);

    // Changes the pause between two devices of a slot, also during a run.
    void setPause(int ms);
    int pause() const { return pauseMs; }

    // No further device starts; the devices in flight are recorded as usual,
    // and those being watched after their reboot are still waited for.
    void requestBreak();
    // Also the wait for devices back from their reboot ends: each is recorded
    // "not verified: interrupted".
    void stopWatching();
    // After run(): what held devices back, None when every device was tried.
    Hold holdCause() const;
    bool isBreakRequested() const;
    // Called before run() to take back a break meant for the previous run.
    void clearBreak();

    // A transfer's progress, for the live display.
    void setSlotProgress(int slot, float percent);
    // The package bytes the slot's transfer has sent so far.
    void setSlotBytesSent(int slot, qint64 bytes);
    // What the slot's transfer agreed with its device, for the device's outcome.
    void setSlotNote(int slot, const QString &text);
    // The transfer of the slot's device failed for this reason; called by the
    // transfer before it returns.
    void setSlotFailure(int slot, const OutcomeReason &reason);
    QVector<SlotState> slotStates() const;
    // The devices sent their package and watched until they are back.
    int comingBack() const;
    // What the run waits for besides its transfers, for a live display: each
    // device queued for its next attempt with the time until that attempt is
    // due, and each device watched back with the time since its transfer ended.
    struct Waiting
    {
        QString address;
        bool retry = false; // else watched back from its reboot
        qint64 ms = 0;
    };
    QList<Waiting> waiting() const;

signals:
    // A device's outcome, emitted on the slot's thread as its device ends
    // (and for the devices its group's failure holds), and on the run's
    // thread for the devices held back when the run ends.
    void deviceEnded(const DeviceOutcome &outcome);
    // Once a run, when its journal cannot be written: the text says so and
    // that no further device starts.
    void journalFailed(const QString &text);

private:
    using Clock = RebootWatch::Clock;

    static bool acceptsUpgrades(const QString &address);

    void runSlot(int slot);
    bool takeNext(int slot, int *target);
    // Under mutex: the place in the queue of the next target whose group has
    // room and whose retry is due, -1 when none is; wakeAt becomes the
    // earliest time a retry that is not yet due will be.
    int nextStartable(Clock::time_point *wakeAt) const;
    // Under mutex: the targets of the group leave the queue, as outcomes to record.
    QList<DeviceOutcome> takeGroup(const QString &group);
    void processDevice(int slot, int target);
    // The device already runs the version expected.
    bool isCurrent(const RunTarget &device, const VersionReading &reading) const;
    bool verifies(const RunTarget &device) const;
    // Under mutex: whether a failed attempt of target is followed by another.
    bool mayRetry(int target, const DeviceOutcome &outcome) const;
    // Puts target back into the queue for its next attempt.
    void requeue(int target);
    void freeSlot(int slot);
    void watchEnded(int target, const RebootWatch::Verdict &verdict);
    // The device's final outcome is recorded: its slot, its group's place and
    // the run's rules move on.
    void deviceDone(int target, bool transferTried, bool succeeded);
    DeviceOutcome outcomeOf(int target) const;
    SlotState slotState(int slot) const;
    void record(DeviceOutcome outcome, bool inJobRecord = true);
    void journalBroken(const QString &error);
    bool pauseBeforeNextDevice();
    // Under mutex: no further device starts.
    bool stopping() const;
    void holdRemaining();
    void openJournal();
    QString summary() const;

    JobState *jobState;
    Probe probe;
    Probe portProbe;
    VersionRead versionRead;
    std::atomic<int> pauseMs {RunOptions::DefaultPauseMs};

    // Everything below is guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable changed;
    QList<RunTarget> targets;
    QList<int> queue; // indices into targets, in list order
    QHash<QString, int> groupInFlight;
    QVector<int> attemptsMade; // by target
    QVector<Clock::time_point> notBefore; // by target: when its next attempt may start
    QSet<int> awaitingRetry; // queued again; their group's place stays theirs
    QSet<int> canaryTargets;
    QHash<int, DeviceOutcome> watched; // by target: the outcome so far of a device being watched
    std::unique_ptr<RebootWatch> watch;
    bool watchingStopped = false;
    int total = 0;
    int ended = 0;
    int canariesStarted = 0;
    int canariesEnded = 0;
    int pendingCanary = -1; // a canary waiting to be tried again
    int failures = 0;
    bool breakRequested = false;
    Hold hold = Hold::None;
    Hold lastHold = Hold::None;
    bool journalOk = false;
    RunOptions options;
    Transfer transfer;
    QVector<SlotState> slotTable;
    std::shared_ptr<RunJournal> journal;

    // Keeps the job record and the journal in the same order.
    std::mutex recordLock;
    int recorded = 0; // records of this run; guarded by recordLock
};
