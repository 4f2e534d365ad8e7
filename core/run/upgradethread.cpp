/*
 * Runs one batch of targets on a background thread and passes what the transfers report on to the
 * run engine. Starting a run takes a process-wide claim, prepares the slots and leaves the targets
 * for run(), which gives the engine a callback into transmitTarget(); the claim ends once the
 * engine returns. A worker that serves another's run reports into that run's engine and asks it
 * about breaks too. A run can be stopped in two ways: the transfers in flight may finish, or they
 * are cut short.
 */
#include "core/run/upgradethread.h"

#include "core/run/runengine.h"

#include <cmath>
#include <limits>

std::atomic<bool> UpgradeThread::runClaimed {false};

UpgradeThread::UpgradeThread(QObject *parent)
    : QThread(parent)
    , jobState(JobState::instance())
    , runEngine(new RunEngine(JobState::instance(), this))
{
}

// The subclass part is already destroyed here, so the pure virtual breakTransmission() can no
// longer be called; only the engine is asked to stop.
UpgradeThread::~UpgradeThread()
{
    // Subclasses already waited; this only keeps QThread from being destroyed
    // while running should one of them forget.
    runEngine->requestBreak();
    wait();
}

bool UpgradeThread::startUpgrade(std::shared_ptr<const PackageImage> package)
{
    if (!package)
        return false;
    return startRun(RunEngine::targetsOf(jobState->ipList(), package));
}

bool UpgradeThread::startRun(const QList<RunTarget> &targets)
{
    if (jobState->isRunning())
        return false;
    bool expected = false;
    if (!runClaimed.compare_exchange_strong(expected, true))
        return false;
    // The previous run of this worker may still be returning from run().
    wait();
    // Must come before start(): the run's transfers look up slots that have to exist by then.
    prepareSlots(qBound(1, options.atOnce, RunOptions::MaxAtOnce));
    runEngine->clearBreak();
    runTargets = targets;
    start();
    return true;
}

void UpgradeThread::breakUpgrade()
{
    requestBreak();
    wait();
}

void UpgradeThread::stopStartingDevices()
{
    runEngine->requestBreak();
}

void UpgradeThread::requestBreak()
{
    runEngine->stopWatching();
    breakTransmission();
}

bool UpgradeThread::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip,
                                 int slot)
{
    Q_UNUSED(slot)
    return transmitFile(package, ip);
}

void UpgradeThread::prepareSlots(int count)
{
    Q_UNUSED(count)
}

void UpgradeThread::setDevicePause(int ms)
{
    // Also the run in progress waits this long from its next pause on.
    runEngine->setPause(ms);
}

void UpgradeThread::setRunOptions(const RunOptions &runOptions)
{
    options = runOptions;
    options.atOnce = qBound(1, options.atOnce, RunOptions::MaxAtOnce);
    options.sendIntervalMs = qMax(0, options.sendIntervalMs);
    setDevicePause(runOptions.pauseMs);
}

RunOptions UpgradeThread::runOptions() const
{
    RunOptions current = options;
    // The engine holds the pause in force, which setDevicePause() may have changed since options
    // was stored.
    current.pauseMs = runEngine->pause();
    return current;
}

void UpgradeThread::subProgressSlot(float percent, const QString &text)
{
    reportSlotProgress(0, percent, text);
}

void UpgradeThread::reportSlotProgress(int slot, float percent, const QString &text)
{
    int whole = 0;
    if (std::isfinite(percent)) {
        // Converting a float outside int's range is undefined, and INT_MAX itself rounds up to
        // 2^31 as a float. Half of it becomes 2^30, which fits. So 99.9 gives 99, while NaN or
        // infinity leaves 0.
        const float limit = float(std::numeric_limits<int>::max() / 2);
        whole = int(std::trunc(qBound(-limit, percent, limit)));
    }
    // The record has one sub progress, the window's: that of slot 0. The
    // other slots' progress lives in the engine's slot table.
    if (slot == 0)
        jobState->setSubProgress(whole, text);
    reportEngine()->setSlotProgress(slot, percent);
}

void UpgradeThread::reportSlotBytesSent(int slot, qint64 bytes)
{
    reportEngine()->setSlotBytesSent(slot, bytes);
}

void UpgradeThread::reportSlotNote(int slot, const QString &text)
{
    reportEngine()->setSlotNote(slot, text);
}

void UpgradeThread::reportFailureReason(int slot, const OutcomeReason &reason)
{
    reportEngine()->setSlotFailure(slot, reason);
}

bool UpgradeThread::isBreakRequested() const
{
    return reportEngine()->isBreakRequested();
}

bool UpgradeThread::transmitTarget(const RunTarget &target, int slot)
{
    return transmitFile(target.package, target.address, slot);
}

void UpgradeThread::run()
{
    const QList<RunTarget> targets = std::move(runTargets);
    // A moved-from list has no guaranteed content, so it is emptied explicitly.
    runTargets.clear();
    runEngine->run(targets, runOptions(),
                   [this](const RunTarget &target, int slot) { return transmitTarget(target, slot); });
    runClaimed = false;
}

#include "moc_upgradethread.cpp"
