#pragma once

#include "core/run/runoptions.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <chrono>

// The rules of one rollout, apart from threads, sockets and clocks: which
// queued device may start now, what a device's end means for its group, the
// canary, the failure limit, retries, and what is held and why. The engine
// tells it what happened (a device taken, flashed, ended, a retry due, a
// break), with the time where time matters, and asks it what to do next.
//
// A device is "in progress" from the moment it is taken until its last
// attempt ends, the watch after its reboot included: until then it may still
// be lost. The failure limit counts those devices with the failures, so that
// with a limit of K at most K devices are ever failed or in doubt at once.
//
// Not thread-safe: the engine guards it with its own lock.
class RolloutRules final
{
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // Why the devices still queued did not start.
    enum class Hold { None, Break, Canary, FailureLimit, Journal };

    // How a device's attempt ended.
    enum class Ending {
        Upgraded, // took its package and, where it is proven, came back
        Current, // already ran the expected version: nothing was sent
        Unreachable, // did not answer before its transfer: nothing was sent
        Failed, // its version read, transfer or proof failed
    };

    // What a device's end decided beyond the device itself.
    struct Consequence
    {
        Hold stoppedBy = Hold::None; // the run holds every device left, from now on
        QList<int> heldByGroup; // queued devices of its group, taken out to be recorded "Held"
    };

    // A device waiting to be tried again, for a live display.
    struct RetryWait
    {
        int target = -1;
        TimePoint due;
    };

    // A new run over targets whose groups are given by place (empty: in no group).
    void begin(const QStringList &groups, const RunOptions &options);

    // Whether no further device starts: the queue is empty, or the run is
    // broken off or held.
    bool stopping() const;
    // The queued device that slot may start at now, taken out of the queue
    // and counted as an attempt; -1 when none may, and then *wakeAt is when
    // to ask again (TimePoint::max(): once something has changed).
    int take(int slot, TimePoint now, TimePoint *wakeAt);

    // The device's transfer went well and it is watched until it is back.
    void flashed(int target);
    // Whether a failed attempt is followed by another; retryable is what the
    // failure's reason says of itself.
    bool mayRetry(int target, bool retryable) const;
    // The failed attempt is followed by another, after the retry delay, behind
    // the devices not yet tried; it keeps its group's place.
    void retryLater(int target, TimePoint now);
    // The device's last attempt ended; tookBytes: it was sent package bytes.
    Consequence ended(int target, Ending ending, bool tookBytes);
    // The device does not start after all, because a device of its group is
    // down: it is held, and with it its group's queued devices.
    Consequence heldBeforeStart(int target);

    void breakOff();
    // False when the journal had failed already.
    bool journalFailed();
    // The targets that never started, in list order; they leave the queue.
    // *cause is what held them (Break after a break, None when none was left
    // and nothing held the run).
    QList<int> takeRemaining(Hold *cause);

    Hold hold() const { return runHold; }
    bool isBreakRequested() const { return breakRequested; }
    // Attempts made at the target so far.
    int attempts(int target) const { return attemptsMade.value(target); }
    bool isCanary(int target) const { return target >= 0 && target == canaryTarget; }
    // Devices taken whose last attempt has not ended, and of those the ones
    // flashed and watched.
    int inProgress() const { return progressing.size(); }
    int inDoubt() const { return doubtful.size(); }
    // The failed devices, and the devices whose package was tried, the failed
    // ones and those in doubt included: the failure limit's share.
    int failureCount() const { return failures; }
    int triedCount() const { return tried; }
    QList<RetryWait> retryWaits() const;

private:
    // The place in the queue of the first device that may start at now.
    int nextStartable(TimePoint now, TimePoint *wakeAt) const;
    // The failure limit lets one more device start.
    bool limitAdmitsAnother() const;
    QList<int> takeQueuedOfGroup(const QString &group);
    void leaveProgress(int target);

    RunOptions options;
    QStringList groups; // by target
    QList<int> queue; // targets, in list order; retries behind
    QVector<int> attemptsMade; // by target
    QVector<TimePoint> notBefore; // by target: when its next attempt may start
    QSet<int> awaitingRetry; // queued again: their group's place stays theirs
    QHash<QString, int> groupInFlight;
    QSet<int> progressing;
    QSet<int> doubtful;
    int canaryRolesLeft = 0;
    int canaryTarget = -1; // the device that holds the canary's role now
    int failures = 0;
    int tried = 0;
    bool breakRequested = false;
    Hold runHold = Hold::None;
};
