#include "core/run/runengine.h"

#include "core/logging/logging.h"
#include "core/package/packageimage.h"
#include "core/run/icmpecho.h"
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
const QString RunEngine::PartnerDownHold = QStringLiteral("partner down");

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
    rules.breakOff();
    // Ends a pause between two devices at once.
    changed.notify_all();
}

void RunEngine::stopWatching()
{
    const std::lock_guard<std::mutex> lock(mutex);
    breakRequested = true;
    rules.breakOff();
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

void RunEngine::holdStarts(bool hold)
{
    const std::lock_guard<std::mutex> lock(mutex);
    startsHeld = hold;
    changed.notify_all();
}

int RunEngine::slotsHeldBack() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return heldSlots;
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
        targets = runTargets;
        QStringList groups;
        groups.reserve(targets.size());
        for (const RunTarget &target : qAsConst(targets))
            groups.append(target.group);
        this->options = options;
        this->options.atOnce = slotCount;
        this->options.groupAtOnce = qMax(1, options.groupAtOnce);
        rules.begin(groups, this->options);
        // A break that came before the run got here holds every device.
        if (breakRequested)
            rules.breakOff();
        watched.clear();
        lastHold = Hold::None;
        journalOk = false;
        pauseMs = qMax(0, options.pauseMs);
        this->transfer = transfer;
        slotTable = QVector<SlotState>(slotCount);
        const bool ping = options.ping;
        const Probe pingDevice = IcmpEcho::watchProbe(probe);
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
    emit runStarted();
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
        // A journal handed over unopened (a window run's, with its own line)
        // is created here, off the GUI thread.
        auto created = runJournal ? runJournal : std::make_shared<RunJournal>();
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
    {
        const std::lock_guard<std::mutex> lock(mutex);
        journalOk = true;
    }
    emit journalOpened(runJournal->path());
}

// The run goes on only while its records reach the disk: the devices still
// queued are held, and the operator is told once.
void RunEngine::journalBroken(const QString &error)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!rules.journalFailed())
            return;
        journalOk = false;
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
        // A device left as it was took no time of its own: the next one
        // follows at once.
        if (processDevice(slot, target) == Ending::Current)
            continue;
        if (!pauseBeforeNextDevice())
            break;
    }
}

bool RunEngine::takeNext(int slot, int *target)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (rules.stopping())
            return false;
        // Taken only once released: a retry's due time and the rules' counts
        // stay as they were while the hold lasts.
        if (startsHeld) {
            ++heldSlots;
            changed.wait(lock, [this] { return !startsHeld || rules.stopping(); });
            --heldSlots;
            continue;
        }
        Clock::time_point wakeAt;
        *target = rules.take(slot, Clock::now(), &wakeAt);
        if (*target >= 0)
            break;
        // Every group left is full, a canary or the failure limit waits for
        // devices in progress, or every device left waits for its retry: a
        // device that ends makes room, or the first retry comes due.
        if (wakeAt == Clock::time_point::max())
            changed.wait(lock);
        else
            changed.wait_until(lock, wakeAt);
    }
    SlotState fresh;
    fresh.address = targets.at(*target).address;
    fresh.started = QDateTime::currentDateTime();
    slotTable[slot] = fresh;
    return true;
}

DeviceOutcome RunEngine::outcomeOf(int target) const
{
    const RunTarget &device = targets.at(target);
    DeviceOutcome outcome;
    outcome.address = device.address;
    outcome.devType = device.devType;
    outcome.group = device.group;
    outcome.packageName = device.package ? device.package->fileName() : QString();
    outcome.attempt = rules.attempts(target);
    outcome.attempts = 1 + options.retries;
    return outcome;
}

RunEngine::Ending RunEngine::processDevice(int slot, int target)
{
    Probe probeDevice;
    Transfer transferDevice;
    VersionRead readVersion;
    RunTarget device;
    DeviceOutcome outcome;
    bool force = false;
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
        force = options.force;
    }
    const QString &address = device.address;
    outcome.slot = slot;
    outcome.started = slotState(slot).started;
    if (!probeDevice(address)) {
        jobState->setStatusText(workerText("Destination IP isn't existence\uFF1A%1").arg(address));
        outcome.result = workerText("IP isn't existence");
        outcome.reason = OutcomeReason(OutcomeReason::Category::Unreachable, QStringLiteral("no answer to ping"));
        return failedAttempt(slot, target, outcome);
    }
    if (device.readsVersion() && readVersion) {
        const VersionReading reading = readVersion(device);
        outcome.versionBefore = reading.isRead() ? reading.text : VersionReading::unreadText();
        if (isCurrent(device, reading)) {
            jobState->setStatusText(workerText("Already current:%1").arg(address));
            outcome.result = workerText("Current");
            outcome.succeeded = true;
            freeSlot(slot);
            record(outcome);
            endDevice(target, Ending::Current, false);
            return Ending::Current;
        }
        // A device whose version is not known now could not be proven on the
        // new one afterwards either: it is not flashed, unless forced.
        if (!reading.isRead() && !device.expectVersion.isEmpty() && !force) {
            outcome.result = workerText("Failure");
            outcome.reason = OutcomeReason(OutcomeReason::Category::VersionUnread,
                                           QStringLiteral("%1; not flashed, as it could not be proven")
                                               .arg(reading.error.isEmpty() ? QStringLiteral("no reply")
                                                                            : reading.error));
            jobState->setStatusText(workerText("Transmission failure\uFF1A%1").arg(address)
                                    + QStringLiteral(" \u2014 ") + outcome.reason.text());
            return failedAttempt(slot, target, outcome);
        }
    }
    if (!device.group.isEmpty()) {
        const QString partner = partnerDown(target);
        if (!partner.isEmpty()) {
            holdForPartner(slot, target, partner);
            return Ending::Failed;
        }
    }
    jobState->setStatusText(workerText("Starting transmission\uFF1A%1").arg(address));
    // After a break the device in progress is not handed a package it was
    // never meant to get once the operator stopped the run.
    const bool skipped = isBreakRequested();
    const bool succeeded = !skipped && transferDevice(device, slot);
    const SlotState state = slotState(slot);
    outcome.bytesSent = state.bytesSent;
    outcome.transferNote = state.note;
    if (!succeeded) {
        if (skipped)
            outcome.reason = OutcomeReason(OutcomeReason::Category::Interrupted,
                                           QStringLiteral("the run was broken off before the transfer"));
        else
            outcome.reason = state.failure;
        if (outcome.reason.isEmpty())
            outcome.reason = OutcomeReason(OutcomeReason::Category::LocalError,
                                           QStringLiteral("the transfer gave no reason"));
        // The reason follows the fixed text, so that no log is needed to
        // see why a device failed (TCP failures also raise a box).
        jobState->setStatusText(workerText("Transmission failure\uFF1A%1").arg(address)
                                + QStringLiteral(" \u2014 ") + outcome.reason.text());
        outcome.result = workerText("Failure");
        return failedAttempt(slot, target, outcome);
    }
    jobState->setStatusText(workerText("Transmission successful:%1").arg(address));
    outcome.result = workerText("Successful");
    outcome.succeeded = true;
    if (verifies(device)) {
        // The slot is free for the next device; the outcome waits for the
        // device to come back, and the device stays in doubt until then.
        outcome.transferEnded = QDateTime::currentDateTime();
        const std::lock_guard<std::mutex> lock(mutex);
        watched.insert(target, outcome);
        rules.flashed(target);
        slotTable[slot] = SlotState();
        watch->watch(target, device, Clock::now(), outcome.versionBefore);
        return Ending::Upgraded;
    }
    freeSlot(slot);
    record(outcome);
    endDevice(target, Ending::Upgraded, outcome.bytesSent > 0);
    return Ending::Upgraded;
}

RunEngine::Ending RunEngine::failedAttempt(int slot, int target, DeviceOutcome outcome)
{
    const Ending ending = outcome.reason.category() == OutcomeReason::Category::Unreachable
                              ? Ending::Unreachable
                              : Ending::Failed;
    bool again = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        again = rules.mayRetry(target, outcome.reason.allowsRetry(outcome.bytesSent));
    }
    freeSlot(slot);
    if (!again) {
        record(outcome);
        endDevice(target, ending, outcome.bytesSent > 0);
        return ending;
    }
    outcome.final = false;
    // Only the last attempt goes into the job record.
    record(outcome, false);
    const std::lock_guard<std::mutex> lock(mutex);
    rules.retryLater(target, Clock::now());
    changed.notify_all();
    qCInfo(lcWorker).noquote() << "Device" << outcome.address << "is tried again in"
                               << options.retryDelayAfter(rules.attempts(target)) / 1000 << "s";
    return ending;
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

// Two feeds of a rack are never down together: each other device of the
// group must answer before this one is flashed. One that is down is waited
// for, as a device back from its reboot is, until back-within.
QString RunEngine::partnerDown(int target)
{
    QList<RunTarget> partners;
    int backWithinMs = 0;
    int intervalMs = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const QString &group = targets.at(target).group;
        for (int other = 0; other < targets.size(); ++other) {
            if (other != target && targets.at(other).group == group)
                partners.append(targets.at(other));
        }
        backWithinMs = options.backWithinMs;
        intervalMs = qMax(1, options.watchIntervalMs);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(backWithinMs);
    bool toldOnce = false;
    for (;;) {
        QString down;
        for (const RunTarget &partner : qAsConst(partners)) {
            if (!partnerAnswers(partner)) {
                down = partner.address;
                break;
            }
        }
        if (down.isEmpty())
            return QString();
        if (!toldOnce) {
            toldOnce = true;
            qCInfo(lcWorker).noquote() << "Device" << targets.value(target).address << "waits for"
                                       << down << "of its group to answer";
            jobState->setStatusText(workerText("Waiting for %1 of the same group").arg(down));
        }
        std::unique_lock<std::mutex> lock(mutex);
        const Clock::time_point next = qMin(deadline, Clock::now() + std::chrono::milliseconds(intervalMs));
        changed.wait_until(lock, next, [this] { return breakRequested; });
        if (breakRequested || Clock::now() >= deadline)
            return down;
    }
}

bool RunEngine::partnerAnswers(const RunTarget &partner) const
{
    Probe pingDevice;
    Probe portOpen;
    bool ping = true;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        pingDevice = probe;
        portOpen = portProbe;
        ping = options.ping;
    }
    if (ping && !pingDevice(partner.address))
        return false;
    return partner.devType != RunTarget::UpgradeSafely || !portOpen || portOpen(partner.address);
}

void RunEngine::holdForPartner(int slot, int target, const QString &partner)
{
    RolloutRules::Consequence consequence;
    QString address;
    QString group;
    bool broken = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        consequence = rules.heldBeforeStart(target);
        address = targets.at(target).address;
        group = targets.at(target).group;
        broken = breakRequested;
        changed.notify_all();
    }
    freeSlot(slot);
    // A break that ended the wait holds the device for the break, as every other device left.
    const OutcomeReason reason
        = broken ? OutcomeReason(OutcomeReason::Category::Held, holdDetail(Hold::Break))
                 : OutcomeReason(OutcomeReason::Category::Held,
                                 QStringLiteral("%1 of group %2 did not answer").arg(partner, group));
    jobState->setStatusText(workerText("Held:%1").arg(address) + QStringLiteral(" \u2014 ") + reason.text());
    // The device first, then the rest of its group, as they stood in the list.
    recordGroupHeld(QList<int> {target} + consequence.heldByGroup, reason,
                    broken ? holdName(Hold::Break) : PartnerDownHold);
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
    endDevice(target, verdict.back ? Ending::Upgraded : Ending::Failed, true);
}

void RunEngine::endDevice(int target, Ending ending, bool tookBytes)
{
    RolloutRules::Consequence consequence;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        consequence = rules.ended(target, ending, tookBytes);
        changed.notify_all();
    }
    if (consequence.stoppedBy != Hold::None)
        qCWarning(lcWorker) << (consequence.stoppedBy == Hold::Canary ? "A canary device was not upgraded;"
                                                                      : "The failure limit is reached;")
                            << "no further device starts";
    if (consequence.heldByGroup.isEmpty())
        return;
    QString group;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        group = targets.at(target).group;
    }
    // Recorded now, not at the run's end: the journal shows them held while
    // the other groups go on.
    recordGroupHeld(consequence.heldByGroup,
                    OutcomeReason(OutcomeReason::Category::Held, QStringLiteral("group %1 had a failure").arg(group)),
                    GroupFailureHold);
}

void RunEngine::recordGroupHeld(QList<int> heldTargets, const OutcomeReason &reason, const QString &heldBy)
{
    QList<DeviceOutcome> held;
    bool inJobRecord = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        inJobRecord = options.recordHeldInJob;
        for (const int target : qAsConst(heldTargets))
            held.append(outcomeOf(target));
    }
    for (DeviceOutcome &outcome : held) {
        outcome.result = workerText("Held");
        outcome.heldBy = heldBy;
        outcome.reason = reason;
        record(outcome, inJobRecord);
    }
}

// The journal line comes first, then the job record's row and the signal: a
// device anyone is told of is on disk already.
void RunEngine::record(DeviceOutcome outcome, bool inJobRecord)
{
    const std::lock_guard<std::mutex> order(recordLock);
    outcome.ended = QDateTime::currentDateTime();
    // The order of ending; a record kept out of the job record still takes
    // its number, so that the journal's numbers stay unique.
    outcome.number = ++recorded;
    std::shared_ptr<RunJournal> runJournal;
    bool writeJournal = false;
    bool proofColumns = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        runJournal = journal;
        writeJournal = journalOk;
        proofColumns = options.proofInJob;
    }
    if (writeJournal && !runJournal->append(outcome.row(runJournal->hasTargetColumns())))
        journalBroken(runJournal->errorString());
    if (inJobRecord)
        jobState->recordDevice(outcome.address, outcome.succeeded,
                               outcome.ended.toString(DeviceOutcome::TimeFormat), outcome.result,
                               outcome.reason.text(), proofColumns ? outcome.proofFields() : QStringList());
    qCInfo(lcWorker).noquote() << "Device" << outcome.number << outcome.address << outcome.result
                               << outcome.reason.text();
    emit deviceEnded(outcome);
}

RunEngine::SlotState RunEngine::slotState(int slot) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return slotTable.value(slot);
}

bool RunEngine::pauseBeforeNextDevice()
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs.load());
    changed.wait_until(lock, deadline, [this] { return rules.stopping(); });
    return !rules.stopping();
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
        inJobRecord = options.recordHeldInJob;
        for (const int target : rules.takeRemaining(&cause))
            held.append(outcomeOf(target));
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
    for (const RolloutRules::RetryWait &retry : rules.retryWaits()) {
        // A run that has ended keeps its queue's marks but no targets.
        if (retry.target >= targets.size())
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry.due - now);
        waits.append({targets.at(retry.target).address, true, qMax<qint64>(0, left.count())});
    }
    const QDateTime wallNow = QDateTime::currentDateTime();
    for (const DeviceOutcome &outcome : watched)
        waits.append({outcome.address, false, qMax<qint64>(0, outcome.transferEnded.msecsTo(wallNow))});
    return waits;
}

#include "moc_runengine.cpp"
