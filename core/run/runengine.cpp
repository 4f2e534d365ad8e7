#include "core/run/runengine.h"

#include "core/logging/logging.h"
#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "core/run/pingprobe.h"
#include "core/run/portprobe.h"
#include "core/run/runjournal.h"
#include "core/transfer/tcpclient.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>

#include <chrono>
#include <cmath>

namespace {

// The texts belong to the worker's translation context, as they always have.
QString workerText(const char *text)
{
    return QCoreApplication::translate("UpgradeThread", text);
}

// The reason of a device held back by what stopped the run.
QString holdDetail(RunEngine::Hold cause)
{
    switch (cause) {
    case RunEngine::Hold::Break:
        return QStringLiteral("the run was broken off");
    case RunEngine::Hold::Canary:
        return QStringLiteral("a canary device was not upgraded");
    case RunEngine::Hold::FailureLimit:
        return QStringLiteral("the failure limit was reached");
    case RunEngine::Hold::Journal:
    case RunEngine::Hold::None:
        break;
    }
    return QStringLiteral("the run journal could not be written");
}

} // namespace

const QString RunEngine::GroupFailureHold = QStringLiteral("group failure");

QString RunEngine::holdName(Hold hold)
{
    switch (hold) {
    case Hold::None:
        break;
    case Hold::Break:
        return QStringLiteral("break");
    case Hold::Canary:
        return QStringLiteral("canary");
    case Hold::FailureLimit:
        return QStringLiteral("failure limit");
    case Hold::Journal:
        return QStringLiteral("journal");
    }
    return QString();
}

RunEngine::RunEngine(JobState *jobState, QObject *parent)
    : QObject(parent)
    , jobState(jobState)
    , probe(&PingProbe::answers)
    , portProbe(&RunEngine::acceptsUpgrades)
{
    qRegisterMetaType<DeviceOutcome>();
}

RunEngine::~RunEngine()
{
    // Pairs with the last lock of run(): the thread that ran it has ended,
    // and this makes what it last touched visible to ThreadSanitizer too.
    const std::lock_guard<std::mutex> lock(mutex);
}

void RunEngine::setProbe(Probe probe)
{
    const std::lock_guard<std::mutex> lock(mutex);
    this->probe = probe ? std::move(probe) : Probe(&PingProbe::answers);
}

void RunEngine::setPortProbe(Probe probe)
{
    const std::lock_guard<std::mutex> lock(mutex);
    portProbe = probe ? std::move(probe) : Probe(&RunEngine::acceptsUpgrades);
}

void RunEngine::setVersionRead(VersionRead read)
{
    const std::lock_guard<std::mutex> lock(mutex);
    versionRead = std::move(read);
}

bool RunEngine::acceptsUpgrades(const QString &address)
{
    return PortProbe::accepts(address, TcpClient::DevicePort);
}

void RunEngine::setJournal(std::shared_ptr<RunJournal> journal)
{
    const std::lock_guard<std::mutex> lock(mutex);
    this->journal = std::move(journal);
}

void RunEngine::setPause(int ms)
{
    pauseMs = qMax(0, ms);
}

void RunEngine::requestBreak()
{
    const std::lock_guard<std::mutex> lock(mutex);
    // The queue stays: its devices are recorded "Held" when the slots have ended.
    breakRequested = true;
    // Ends a pause between two devices at once.
    changed.notify_all();
}

void RunEngine::stopWatching()
{
    const std::lock_guard<std::mutex> lock(mutex);
    breakRequested = true;
    watchingStopped = true;
    if (watch)
        watch->breakOff();
    changed.notify_all();
}

RunEngine::Hold RunEngine::holdCause() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return lastHold;
}

bool RunEngine::isBreakRequested() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return breakRequested;
}

void RunEngine::clearBreak()
{
    const std::lock_guard<std::mutex> lock(mutex);
    breakRequested = false;
    watchingStopped = false;
}

void RunEngine::setSlotProgress(int slot, float percent)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (slot < 0 || slot >= slotTable.size())
        return;
    slotTable[slot].percent = std::isfinite(percent) ? int(qBound(0.0f, percent, 100.0f)) : 0;
}

void RunEngine::setSlotBytesSent(int slot, qint64 bytes)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (slot < 0 || slot >= slotTable.size())
        return;
    slotTable[slot].bytesSent = qMax<qint64>(0, bytes);
}

void RunEngine::setSlotNote(int slot, const QString &text)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (slot < 0 || slot >= slotTable.size())
        return;
    slotTable[slot].note = text;
}

void RunEngine::setSlotFailure(int slot, const OutcomeReason &reason)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (slot < 0 || slot >= slotTable.size())
        return;
    slotTable[slot].failure = reason;
}

QVector<RunEngine::SlotState> RunEngine::slotStates() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return slotTable;
}

int RunEngine::comingBack() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return watched.size();
}

QList<RunTarget> RunEngine::targetsOf(const QStringList &addresses,
                                      const std::shared_ptr<const PackageImage> &package)
{
    QList<RunTarget> list;
    list.reserve(addresses.size());
    for (const QString &address : addresses) {
        RunTarget target;
        target.address = address;
        target.package = package;
        list.append(target);
    }
    return list;
}

void RunEngine::run(const QList<RunTarget> &runTargets, const RunOptions &options, const Transfer &transfer)
{
    const int slotCount = qBound(1, options.atOnce, RunOptions::MaxAtOnce);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // A break that came before the run got here holds every device.
        targets = runTargets;
        queue.clear();
        for (int i = 0; i < targets.size(); ++i)
            queue.append(i);
        groupInFlight.clear();
        attemptsMade = QVector<int>(targets.size(), 0);
        notBefore = QVector<Clock::time_point>(targets.size());
        awaitingRetry.clear();
        canaryTargets.clear();
        watched.clear();
        total = targets.size();
        ended = failures = 0;
        canariesStarted = canariesEnded = 0;
        pendingCanary = -1;
        hold = lastHold = Hold::None;
        journalOk = false;
        this->options = options;
        this->options.atOnce = slotCount;
        this->options.groupAtOnce = qMax(1, options.groupAtOnce);
        pauseMs = qMax(0, options.pauseMs);
        this->transfer = transfer;
        slotTable = QVector<SlotState>(slotCount);
        const bool ping = options.ping;
        const Probe pingDevice = probe;
        // Without ping (a network that filters ICMP) a device never seems to
        // go away, and counts as back once the reboot grace has passed.
        RebootWatch::Looks looks {ping ? pingDevice : Probe([](const QString &) { return true; }), portProbe,
                                  versionRead};
        watch = std::make_unique<RebootWatch>(
            looks, this->options,
            [this](int target, const RebootWatch::Verdict &verdict) { watchEnded(target, verdict); });
        if (watchingStopped)
            watch->breakOff();
    }
    {
        const std::lock_guard<std::mutex> order(recordLock);
        recorded = 0;
    }
    jobState->beginRun();
    openJournal();
    qCInfo(lcWorker) << "Run started over" << runTargets.size() << "addresses," << slotCount << "at once";

    // One slot runs on the caller's thread, so that a run of one device at a
    // time is exactly the loop it always was.
    QVector<QThread *> threads;
    for (int slot = 1; slot < slotCount; ++slot) {
        threads.append(QThread::create([this, slot] { runSlot(slot); }));
        threads.constLast()->start();
    }
    runSlot(0);
    for (QThread *thread : qAsConst(threads)) {
        thread->wait();
        delete thread;
    }
    // The devices back from their reboot end, and with them the run.
    RebootWatch *watching = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        watching = watch.get();
    }
    watching->finish();
    holdRemaining();

    const QString text = summary();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        targets.clear();
        this->transfer = Transfer();
        journal.reset();
        watch.reset();
        watchingStopped = false;
    }
    jobState->finishRun(text);
    qCInfo(lcWorker) << "Run ended:" << text;
    // The last touch of this object by the run; see the destructor.
    const std::lock_guard<std::mutex> lock(mutex);
}

// No device starts before every target of the run is in the journal, on disk.
void RunEngine::openJournal()
{
    std::shared_ptr<RunJournal> runJournal;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        runJournal = journal;
    }
    if (!runJournal || !runJournal->isOpen()) {
        auto created = std::make_shared<RunJournal>();
        QString error;
        if (!created->createInDefaultFolder(&error)) {
            journalBroken(error);
            return;
        }
        runJournal = created;
        const std::lock_guard<std::mutex> lock(mutex);
        journal = created;
    }
    QStringList addresses;
    QList<QStringList> targetColumns;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (int target = 0; target < targets.size(); ++target) {
            addresses.append(targets.at(target).address);
            if (runJournal->hasTargetColumns())
                targetColumns.append(outcomeOf(target).targetFields());
        }
    }
    if (!runJournal->appendPlan(addresses, RunJournal::timeText(QDateTime::currentDateTime()),
                                targetColumns)) {
        journalBroken(runJournal->errorString());
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    journalOk = true;
}

// The run goes on only while its records reach the disk: the devices still
// queued are held, and the operator is told once.
void RunEngine::journalBroken(const QString &error)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (hold == Hold::Journal)
            return;
        journalOk = false;
        hold = Hold::Journal;
        changed.notify_all();
    }
    qCWarning(lcWorker).noquote() << "The run journal cannot be written:" << error
                                  << "- no further device starts";
    emit journalFailed(
        workerText("The run journal cannot be written (%1); no further device was started.").arg(error));
}

void RunEngine::runSlot(int slot)
{
    int target = -1;
    while (takeNext(slot, &target)) {
        processDevice(slot, target);
        if (!pauseBeforeNextDevice())
            break;
    }
}

bool RunEngine::takeNext(int slot, int *target)
{
    std::unique_lock<std::mutex> lock(mutex);
    int place = -1;
    for (;;) {
        if (breakRequested || hold != Hold::None || queue.isEmpty())
            return false;
        Clock::time_point wakeAt = Clock::time_point::max();
        // Canary devices go one at a time, in slot 0, whatever atOnce says,
        // and a canary to be tried again goes before any other device. Other
        // slots wait for them.
        if (pendingCanary >= 0) {
            if (slot == 0 && notBefore.at(pendingCanary) <= Clock::now()) {
                place = queue.indexOf(pendingCanary);
                break;
            }
            wakeAt = notBefore.at(pendingCanary);
        } else if (canariesStarted < options.canary ? slot == 0 && canariesStarted == canariesEnded
                                                    : canariesEnded >= canariesStarted) {
            place = nextStartable(&wakeAt);
            if (place >= 0)
                break;
        }
        // Every group left is full, or every device left waits for its retry:
        // a device that ends makes room, or the first retry comes due.
        if (wakeAt == Clock::time_point::max())
            changed.wait(lock);
        else
            changed.wait_until(lock, wakeAt);
    }
    *target = queue.takeAt(place);
    if (*target == pendingCanary) {
        pendingCanary = -1;
    } else if (canariesStarted < options.canary) {
        canaryTargets.insert(*target);
        ++canariesStarted;
    }
    const RunTarget &device = targets.at(*target);
    // A device tried again still holds its group's place from its first attempt.
    if (!awaitingRetry.remove(*target) && !device.group.isEmpty())
        ++groupInFlight[device.group];
    SlotState fresh;
    fresh.address = device.address;
    fresh.started = QDateTime::currentDateTime();
    slotTable[slot] = fresh;
    return true;
}

int RunEngine::nextStartable(Clock::time_point *wakeAt) const
{
    const Clock::time_point now = Clock::now();
    for (int place = 0; place < queue.size(); ++place) {
        const int target = queue.at(place);
        if (notBefore.at(target) > now) {
            *wakeAt = qMin(*wakeAt, notBefore.at(target));
            continue;
        }
        const QString &group = targets.at(target).group;
        if (group.isEmpty() || awaitingRetry.contains(target)
            || groupInFlight.value(group) < options.groupAtOnce)
            return place;
    }
    return -1;
}

QList<DeviceOutcome> RunEngine::takeGroup(const QString &group)
{
    QList<DeviceOutcome> taken;
    for (int place = 0; place < queue.size();) {
        if (targets.at(queue.at(place)).group == group)
            taken.append(outcomeOf(queue.takeAt(place)));
        else
            ++place;
    }
    return taken;
}

DeviceOutcome RunEngine::outcomeOf(int target) const
{
    const RunTarget &device = targets.at(target);
    DeviceOutcome outcome;
    outcome.address = device.address;
    outcome.devType = device.devType;
    outcome.group = device.group;
    outcome.packageName = device.package ? device.package->fileName() : QString();
    outcome.attempt = attemptsMade.value(target);
    outcome.attempts = 1 + options.retries;
    return outcome;
}

void RunEngine::processDevice(int slot, int target)
{
    Probe probeDevice;
    Transfer transferDevice;
    VersionRead readVersion;
    RunTarget device;
    DeviceOutcome outcome;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (options.ping)
            probeDevice = probe;
        else
            probeDevice = [](const QString &) { return true; };
        transferDevice = transfer;
        readVersion = versionRead;
        device = targets.at(target);
        outcome = outcomeOf(target);
        outcome.attempt = ++attemptsMade[target];
    }
    const QString &address = device.address;
    bool succeeded = false;
    const bool answered = probeDevice(address);
    bool tried = false;
    QString result;
    OutcomeReason reason;
    if (answered && device.readsVersion() && readVersion) {
        const VersionReading reading = readVersion(device);
        // A device that does not tell is upgraded all the same.
        outcome.versionBefore = reading.isRead() ? reading.text : QStringLiteral("unknown");
        if (isCurrent(device, reading)) {
            jobState->setStatusText(workerText("Already current:%1").arg(address));
            outcome.result = workerText("Current");
            outcome.succeeded = true;
            outcome.started = slotState(slot).started;
            outcome.slot = slot;
            {
                // A device left as it was proves nothing about the package:
                // the next device is the canary in its place.
                const std::lock_guard<std::mutex> lock(mutex);
                if (canaryTargets.remove(target))
                    --canariesStarted;
            }
            freeSlot(slot);
            record(outcome);
            deviceDone(target, false, true);
            return;
        }
    }
    if (answered) {
        jobState->setStatusText(workerText("Starting transmission\uFF1A%1").arg(address));
        // After a break the device in progress is not handed a package it was
        // never meant to get once the operator stopped the run.
        const bool skipped = isBreakRequested();
        tried = !skipped;
        succeeded = !skipped && transferDevice(device, slot);
        if (succeeded) {
            jobState->setStatusText(workerText("Transmission successful:%1").arg(address));
            result = workerText("Successful");
        } else {
            if (skipped)
                reason = OutcomeReason(OutcomeReason::Category::Interrupted,
                                       QStringLiteral("the run was broken off before the transfer"));
            else
                reason = slotState(slot).failure;
            if (reason.isEmpty())
                reason = OutcomeReason(OutcomeReason::Category::LocalError,
                                       QStringLiteral("the transfer gave no reason"));
            // The reason follows the fixed text, so that no log is needed to
            // see why a device failed (TCP failures also raise a box).
            jobState->setStatusText(workerText("Transmission failure\uFF1A%1").arg(address)
                                    + QStringLiteral(" \u2014 ") + reason.text());
            result = workerText("Failure");
        }
    } else {
        jobState->setStatusText(workerText("Destination IP isn't existence\uFF1A%1").arg(address));
        result = workerText("IP isn't existence");
        reason = OutcomeReason(OutcomeReason::Category::Unreachable, QStringLiteral("no answer to ping"));
    }
    const SlotState state = slotState(slot);
    outcome.result = result;
    outcome.succeeded = succeeded;
    outcome.reason = reason;
    outcome.started = state.started;
    outcome.bytesSent = state.bytesSent;
    outcome.transferNote = state.note;
    outcome.slot = slot;
    if (succeeded && verifies(device)) {
        // The slot is free for the next device; the outcome waits for the
        // device to come back.
        outcome.transferEnded = QDateTime::currentDateTime();
        const std::lock_guard<std::mutex> lock(mutex);
        watched.insert(target, outcome);
        slotTable[slot] = SlotState();
        watch->watch(target, device, Clock::now());
        return;
    }
    bool again = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        again = !succeeded && mayRetry(target, outcome);
    }
    freeSlot(slot);
    if (again) {
        outcome.final = false;
        // Only the last attempt goes into the job record.
        record(outcome, false);
        requeue(target);
        return;
    }
    record(outcome);
    deviceDone(target, tried, succeeded);
}

bool RunEngine::isCurrent(const RunTarget &device, const VersionReading &reading) const
{
    bool force = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        force = options.force;
    }
    return !force && reading.shows(device.expectVersion);
}

bool RunEngine::verifies(const RunTarget &device) const
{
    if (device.verify >= 0)
        return device.verify > 0;
    const std::lock_guard<std::mutex> lock(mutex);
    return options.verify;
}

bool RunEngine::mayRetry(int target, const DeviceOutcome &outcome) const
{
    return hold == Hold::None && !breakRequested && attemptsMade.at(target) <= options.retries
           && outcome.reason.allowsRetry(outcome.bytesSent);
}

void RunEngine::requeue(int target)
{
    const std::lock_guard<std::mutex> lock(mutex);
    const int attempt = attemptsMade.at(target);
    notBefore[target] = Clock::now() + std::chrono::milliseconds(options.retryDelayAfter(attempt));
    awaitingRetry.insert(target);
    // A canary is tried again before any other device starts; any other
    // device goes behind those not yet tried.
    if (canaryTargets.contains(target))
        pendingCanary = target;
    queue.append(target);
    changed.notify_all();
    qCInfo(lcWorker).noquote() << "Device" << targets.at(target).address << "is tried again in"
                               << options.retryDelayAfter(attempt) / 1000 << "s";
}

void RunEngine::freeSlot(int slot)
{
    const std::lock_guard<std::mutex> lock(mutex);
    slotTable[slot] = SlotState();
}

void RunEngine::watchEnded(int target, const RebootWatch::Verdict &verdict)
{
    DeviceOutcome outcome;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        outcome = watched.take(target);
    }
    outcome.backAfterMs = verdict.backAfterMs;
    outcome.versionAfter = verdict.versionAfter;
    if (verdict.back) {
        jobState->setStatusText(workerText("Back and verified:%1").arg(outcome.address));
    } else {
        outcome.result = workerText("Failure");
        outcome.succeeded = false;
        outcome.reason = verdict.failure;
        jobState->setStatusText(workerText("Transmission failure\uFF1A%1").arg(outcome.address)
                                + QStringLiteral(" \u2014 ") + outcome.reason.text());
    }
    record(outcome);
    deviceDone(target, true, verdict.back);
}

void RunEngine::deviceDone(int target, bool transferTried, bool succeeded)
{
    Hold stoppedBy = Hold::None;
    QList<DeviceOutcome> heldByGroup;
    bool inJobRecord = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const RunTarget &device = targets.at(target);
        ++ended;
        if (canaryTargets.contains(target))
            ++canariesEnded;
        // A device that does not answer is no failed transfer: only what was
        // tried counts towards the failure limit.
        if (transferTried && !succeeded)
            ++failures;
        if (!device.group.isEmpty())
            --groupInFlight[device.group];
        // One rule, whatever the groups: what stops the run holds every device
        // left, each for that cause. A failure that stops nothing holds the
        // rest of its group; after a break or a hold of the run, the devices
        // left are held already, and a device cut off by a break is no failure
        // of its group.
        if (hold == Hold::None && !breakRequested) {
            // The first canary that fails holds every device after it, the
            // remaining canaries included.
            const bool canaryFailed = canaryTargets.contains(target) && !succeeded;
            const bool limitReached
                = ended >= qMin(options.canary, total) && options.failureLimitReached(failures, ended);
            if (canaryFailed || limitReached) {
                stoppedBy = hold = canaryFailed ? Hold::Canary : Hold::FailureLimit;
            } else if (!succeeded && options.groupFailureHolds && !device.group.isEmpty()) {
                heldByGroup = takeGroup(device.group);
                inJobRecord = options.recordHeldInJob;
            }
        }
        changed.notify_all();
    }
    if (stoppedBy != Hold::None)
        qCWarning(lcWorker) << (stoppedBy == Hold::Canary ? "A canary device was not upgraded;"
                                                          : "The failure limit is reached;")
                            << "no further device starts";
    // Recorded now, not at the run's end: the journal shows them held while
    // the other groups go on.
    for (DeviceOutcome &held : heldByGroup) {
        held.result = workerText("Held");
        held.heldBy = GroupFailureHold;
        held.reason = OutcomeReason(OutcomeReason::Category::Held,
                                    QStringLiteral("group %1 had a failure").arg(held.group));
        record(held, inJobRecord);
    }
}

void RunEngine::record(DeviceOutcome outcome, bool inJobRecord)
{
    const std::lock_guard<std::mutex> order(recordLock);
    outcome.ended = QDateTime::currentDateTime();
    // The order of ending; a record kept out of the job record still takes
    // its number, so that the journal's numbers stay unique.
    outcome.number = ++recorded;
    bool proofColumns = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        proofColumns = options.proofInJob;
    }
    if (inJobRecord)
        jobState->recordDevice(outcome.address, outcome.succeeded,
                               outcome.ended.toString(DeviceOutcome::TimeFormat), outcome.result,
                               outcome.reason.text(), proofColumns ? outcome.proofFields() : QStringList());
    std::shared_ptr<RunJournal> runJournal;
    bool writeJournal = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        runJournal = journal;
        writeJournal = journalOk;
    }
    if (writeJournal && !runJournal->append(outcome.row(runJournal->hasTargetColumns())))
        journalBroken(runJournal->errorString());
    qCInfo(lcWorker).noquote() << "Device" << outcome.number << outcome.address << outcome.result
                               << outcome.reason.text();
    emit deviceEnded(outcome);
}

RunEngine::SlotState RunEngine::slotState(int slot) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return slotTable.value(slot);
}

bool RunEngine::stopping() const
{
    return queue.isEmpty() || breakRequested || hold != Hold::None;
}

bool RunEngine::pauseBeforeNextDevice()
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs.load());
    changed.wait_until(lock, deadline, [this] { return stopping(); });
    return !stopping();
}

// Every target that never started is recorded "Held" with the cause, so that
// the outcome names every device of the list.
void RunEngine::holdRemaining()
{
    QList<DeviceOutcome> held;
    Hold cause = Hold::None;
    bool inJobRecord = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        cause = hold == Hold::None && breakRequested ? Hold::Break : hold;
        inJobRecord = options.recordHeldInJob;
        for (const int target : qAsConst(queue))
            held.append(outcomeOf(target));
        queue.clear();
        if (!held.isEmpty())
            lastHold = cause;
    }
    for (DeviceOutcome &outcome : held) {
        outcome.result = workerText("Held");
        outcome.reason = OutcomeReason(OutcomeReason::Category::Held, holdDetail(cause));
        outcome.heldBy = holdName(cause == Hold::None ? Hold::Journal : cause);
        record(outcome, inJobRecord);
    }
}

QString RunEngine::summary() const
{
    const int failed = jobState->failList().size();
    const int successes = jobState->okList().size();
    if (failed > 0)
        return workerText("%1 failure %2 successful").arg(failed).arg(successes);
    return workerText("%1 successful ").arg(successes);
}

QList<RunEngine::Waiting> RunEngine::waiting() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    QList<Waiting> waits;
    const Clock::time_point now = Clock::now();
    for (const int target : awaitingRetry) {
        // A run that has ended keeps its retry marks but no targets.
        if (target >= targets.size())
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(notBefore.at(target) - now);
        waits.append({targets.at(target).address, true, qMax<qint64>(0, left.count())});
    }
    const QDateTime wallNow = QDateTime::currentDateTime();
    for (const DeviceOutcome &outcome : watched)
        waits.append({outcome.address, false, qMax<qint64>(0, outcome.transferEnded.msecsTo(wallNow))});
    return waits;
}

#include "moc_runengine.cpp"
