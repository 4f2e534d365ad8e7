#pragma once

#include "core/run/deviceoutcome.h"
#include "core/run/rebootwatch.h"
#include "core/run/rolloutrules.h"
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

// The run loop that both front ends share: the threads, the slots, the
// journal and the watch after each reboot. The rollout's rules (which device
// may start, the canary, the failure limit, groups, retries, holds) are
// RolloutRules', which the engine feeds what happened and asks what to do.
// It takes the targets in list order, probes each device, reads its version
// where asked, and hands every device that answers and is not already current
// to the transfer, in up to RunOptions::atOnce slots side by side. Before a
// device of a group is flashed, every other device of its group must answer.
// Every target ends in exactly one outcome record with a reason, in the run
// journal and (held ones as the options say) in the job record, however the
// run ends: a device that never started is "Held" with the cause. A record
// reaches the journal before its deviceEnded signal. The journal lists every
// target before the first device starts; once it cannot be written, no
// further device starts.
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
    using Hold = RolloutRules::Hold;
    // "break", "canary", "failure limit", "journal"; empty for None.
    static QString holdName(Hold hold);
    // What DeviceOutcome::heldBy says of a device its group's failure held.
    static const QString GroupFailureHold;
    // What DeviceOutcome::heldBy says of a device held because a device of
    // its group did not answer before it was to be flashed.
    static const QString PartnerDownHold;

    explicit RunEngine(JobState *jobState, QObject *parent = nullptr);
    ~RunEngine() override;

    // Test seam: the ping probe.
    void setProbe(Probe probe);
    // Test seam: whether an "UPGRADE SAFELY" device accepts a connection again
    // after its reboot.
    void setPortProbe(Probe probe);
    // How a target's firmware version is read; without one, no version is read.
    void setVersionRead(VersionRead read);

    // The journal this run writes; without one, or with one not open yet,
    // run() creates a new file in RunJournal::defaultFolder().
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
    // While held, no further device starts (a slot that would take one waits);
    // the devices in flight go on to their own end, and a break still ends
    // the run. Releasing lets the waiting slots go on. Holds across run()s
    // until released.
    void holdStarts(bool hold);
    // The slots waiting for the hold to be lifted.
    int slotsHeldBack() const;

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
    // On the run's thread, once the job record has begun a new run and
    // before any device starts: what a view kept of the last run is over.
    void runStarted();
    // A device's outcome, emitted on the slot's thread as its device ends
    // (and for the devices its group's failure holds), and on the run's
    // thread for the devices held back when the run ends.
    void deviceEnded(const DeviceOutcome &outcome);
    // Once a run, when its journal cannot be written: the text says so and
    // that no further device starts.
    void journalFailed(const QString &text);
    // Once a run, on the run's thread, when its journal is open with every
    // target planned: where the run's outcome is kept.
    void journalOpened(const QString &path);

private:
    using Clock = RebootWatch::Clock;
    using Ending = RolloutRules::Ending;

    static bool acceptsUpgrades(const QString &address);

    void runSlot(int slot);
    bool takeNext(int slot, int *target);
    // One attempt at target in slot; how it ended, for the pause that follows.
    Ending processDevice(int slot, int target);
    // The device already runs the version expected.
    bool isCurrent(const RunTarget &device, const VersionReading &reading) const;
    bool verifies(const RunTarget &device) const;
    // A device of target's group that does not answer, waited for until
    // back-within; empty once every one answers.
    QString partnerDown(int target);
    bool partnerAnswers(const RunTarget &partner) const;
    // Records target "Held" before its start because partner is down, and
    // its group's queued devices with it.
    void holdForPartner(int slot, int target, const QString &partner);
    // The end of a failed attempt: another follows, or the device's outcome is final.
    Ending failedAttempt(int slot, int target, DeviceOutcome outcome);
    void freeSlot(int slot);
    void watchEnded(int target, const RebootWatch::Verdict &verdict);
    // The device's final outcome is recorded: the rules move on, and what
    // its end decided is recorded too.
    void endDevice(int target, Ending ending, bool tookBytes);
    void recordGroupHeld(QList<int> targets, const OutcomeReason &reason, const QString &heldBy);
    DeviceOutcome outcomeOf(int target) const;
    SlotState slotState(int slot) const;
    void record(DeviceOutcome outcome, bool inJobRecord = true);
    void journalBroken(const QString &error);
    bool pauseBeforeNextDevice();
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
    RolloutRules rules;
    QHash<int, DeviceOutcome> watched; // by target: the outcome so far of a device being watched
    std::unique_ptr<RebootWatch> watch;
    bool watchingStopped = false;
    bool breakRequested = false;
    bool startsHeld = false;
    int heldSlots = 0;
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
