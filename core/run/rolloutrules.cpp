#include "core/run/rolloutrules.h"

void RolloutRules::begin(const QStringList &targetGroups, const RunOptions &runOptions)
{
    options = runOptions;
    options.groupAtOnce = qMax(1, runOptions.groupAtOnce);
    groups = targetGroups;
    queue.clear();
    for (int target = 0; target < groups.size(); ++target)
        queue.append(target);
    attemptsMade = QVector<int>(groups.size(), 0);
    notBefore = QVector<TimePoint>(groups.size());
    awaitingRetry.clear();
    groupInFlight.clear();
    progressing.clear();
    doubtful.clear();
    canaryRolesLeft = qMax(0, options.canary);
    canaryTarget = -1;
    failures = tried = 0;
    breakRequested = false;
    runHold = Hold::None;
}

bool RolloutRules::stopping() const
{
    return queue.isEmpty() || breakRequested || runHold != Hold::None;
}

int RolloutRules::take(int slot, TimePoint now, TimePoint *wakeAt)
{
    *wakeAt = TimePoint::max();
    if (stopping() || !limitAdmitsAnother())
        return -1;
    // Canary devices go one at a time, in the first slot, whatever atOnce
    // says; the other slots wait until every canary is back and proven.
    const bool canaryPhase = canaryRolesLeft > 0;
    if (canaryPhase && (slot != 0 || canaryTarget >= 0))
        return -1;
    const int place = nextStartable(now, wakeAt);
    if (place < 0)
        return -1;
    const int target = queue.takeAt(place);
    ++attemptsMade[target];
    // A device tried again still holds its group's place from its first attempt.
    if (!awaitingRetry.remove(target) && !groups.at(target).isEmpty())
        ++groupInFlight[groups.at(target)];
    progressing.insert(target);
    if (canaryPhase)
        canaryTarget = target;
    return target;
}

int RolloutRules::nextStartable(TimePoint now, TimePoint *wakeAt) const
{
    for (int place = 0; place < queue.size(); ++place) {
        const int target = queue.at(place);
        if (notBefore.at(target) > now) {
            *wakeAt = qMin(*wakeAt, notBefore.at(target));
            continue;
        }
        const QString &group = groups.at(target);
        if (group.isEmpty() || awaitingRetry.contains(target)
            || groupInFlight.value(group) < options.groupAtOnce)
            return place;
    }
    return -1;
}

// A device in progress may yet be lost: with a count, the failures and the
// devices in progress together stay below it. A share is judged on the
// devices flashed, those still in doubt counted as failed.
bool RolloutRules::limitAdmitsAnother() const
{
    if (options.maxFailures <= 0)
        return true;
    if (!options.maxFailuresPercent)
        return failures + progressing.size() < options.maxFailures;
    return !options.failureLimitReached(failures + doubtful.size(), tried + doubtful.size());
}

void RolloutRules::flashed(int target)
{
    if (progressing.contains(target))
        doubtful.insert(target);
}

bool RolloutRules::mayRetry(int target, bool retryable) const
{
    return retryable && runHold == Hold::None && !breakRequested
           && attemptsMade.value(target) <= options.retries;
}

void RolloutRules::retryLater(int target, TimePoint now)
{
    progressing.remove(target);
    doubtful.remove(target);
    // A canary that failed before it took a byte proved nothing about the
    // package: the next device takes the role, and this one goes on as any other.
    if (canaryTarget == target)
        canaryTarget = -1;
    notBefore[target] = now + std::chrono::milliseconds(options.retryDelayAfter(attemptsMade.at(target)));
    awaitingRetry.insert(target);
    queue.append(target);
}

RolloutRules::Consequence RolloutRules::ended(int target, Ending ending, bool tookBytes)
{
    Consequence consequence;
    leaveProgress(target);
    const bool canary = canaryTarget == target;
    if (canary)
        canaryTarget = -1;
    if (ending == Ending::Failed)
        ++failures;
    if (ending == Ending::Failed || ending == Ending::Upgraded)
        ++tried;
    // Only a device that was actually upgraded fills a canary's role; one
    // that was current, unreachable or failed before its first byte passes
    // the role on.
    if (canary && ending == Ending::Upgraded)
        --canaryRolesLeft;
    // After a break or a hold of the run the devices left are held already,
    // and a device cut off by a break is no failure of its group.
    if (runHold != Hold::None || breakRequested)
        return consequence;
    if (canary && ending == Ending::Failed && tookBytes) {
        consequence.stoppedBy = runHold = Hold::Canary;
    } else if (options.failureLimitReached(failures, tried)) {
        consequence.stoppedBy = runHold = Hold::FailureLimit;
    } else if ((ending == Ending::Failed || ending == Ending::Unreachable) && options.groupFailureHolds) {
        consequence.heldByGroup = takeQueuedOfGroup(groups.at(target));
    }
    return consequence;
}

RolloutRules::Consequence RolloutRules::heldBeforeStart(int target)
{
    leaveProgress(target);
    if (canaryTarget == target)
        canaryTarget = -1;
    Consequence consequence;
    consequence.heldByGroup = takeQueuedOfGroup(groups.at(target));
    return consequence;
}

void RolloutRules::leaveProgress(int target)
{
    doubtful.remove(target);
    if (progressing.remove(target) && !groups.at(target).isEmpty())
        --groupInFlight[groups.at(target)];
}

QList<int> RolloutRules::takeQueuedOfGroup(const QString &group)
{
    QList<int> taken;
    if (group.isEmpty())
        return taken;
    for (int place = 0; place < queue.size();) {
        if (groups.at(queue.at(place)) == group)
            taken.append(queue.takeAt(place));
        else
            ++place;
    }
    return taken;
}

void RolloutRules::breakOff()
{
    breakRequested = true;
}

bool RolloutRules::journalFailed()
{
    if (runHold == Hold::Journal)
        return false;
    runHold = Hold::Journal;
    return true;
}

QList<int> RolloutRules::takeRemaining(Hold *cause)
{
    *cause = runHold == Hold::None && breakRequested ? Hold::Break : runHold;
    QList<int> remaining = queue;
    queue.clear();
    return remaining;
}

QList<RolloutRules::RetryWait> RolloutRules::retryWaits() const
{
    QList<RetryWait> waits;
    for (const int target : queue) {
        if (awaitingRetry.contains(target))
            waits.append(RetryWait {target, notBefore.at(target)});
    }
    return waits;
}
