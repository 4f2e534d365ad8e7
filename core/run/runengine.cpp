#include "core/run/runengine.h"

#include "core/logging/logging.h"
#include "core/run/jobstate.h"
#include "core/run/pingprobe.h"
#include "core/run/runjournal.h"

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

QString timeStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

} // namespace

RunEngine::RunEngine(JobState *jobState, QObject *parent)
    : QObject(parent)
    , jobState(jobState)
    , probe(&PingProbe::answers)
{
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
    queue.clear();
    breakRequested = true;
    // Ends a pause between two devices at once.
    changed.notify_all();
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
}

void RunEngine::setSlotProgress(int slot, float percent, const QString &text)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (slot < 0 || slot >= slotTable.size())
        return;
    slotTable[slot].percent = std::isfinite(percent) ? int(qBound(0.0f, percent, 100.0f)) : 0;
    // Routine reports ("OK", block counts, "Put Finished!") are no reason.
    if (text.contains(QLatin1String("fail"), Qt::CaseInsensitive))
        slotTable[slot].failureReason = text;
}

QVector<RunEngine::SlotState> RunEngine::slotStates() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return slotTable;
}

void RunEngine::run(const QStringList &addresses, const std::shared_ptr<const PackageImage> &package,
                    const RunOptions &options, const Transfer &transfer)
{
    const int slotCount = qBound(1, options.atOnce, RunOptions::MaxAtOnce);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // A break that came before the run got here leaves nothing to do.
        queue = breakRequested ? QStringList() : addresses;
        total = addresses.size();
        started = ended = failures = 0;
        canaryFailed = held = false;
        this->options = options;
        this->options.atOnce = slotCount;
        pauseMs = qMax(0, options.pauseMs);
        this->package = package;
        this->transfer = transfer;
        slotTable = QVector<SlotState>(slotCount);
    }
    jobState->beginRun();
    openJournal();
    qCInfo(lcWorker) << "Run started over" << addresses.size() << "addresses," << slotCount << "at once";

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
    holdRemaining();

    const QString text = summary();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        this->package.reset();
        this->transfer = Transfer();
        journal.reset();
    }
    jobState->finishRun(text);
    qCInfo(lcWorker) << "Run ended:" << text;
    // The last touch of this object by the run; see the destructor.
    const std::lock_guard<std::mutex> lock(mutex);
}

void RunEngine::openJournal()
{
    std::shared_ptr<RunJournal> given;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        given = journal;
    }
    if (given && given->isOpen())
        return;
    auto created = std::make_shared<RunJournal>();
    QString error;
    if (!created->createInDefaultFolder(&error)) {
        qCWarning(lcWorker).noquote() << "No run journal for this run:" << error;
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    journal = created;
}

void RunEngine::runSlot(int slot)
{
    QString address;
    while (takeNext(slot, &address)) {
        processDevice(slot, address);
        if (!pauseBeforeNextDevice())
            break;
    }
}

bool RunEngine::takeNext(int slot, QString *address)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (breakRequested || held || queue.isEmpty())
            return false;
        const bool inCanary = started < options.canary;
        const bool canaryDone = ended >= qMin(options.canary, total);
        if (inCanary && slot == 0 && started == ended)
            break;
        if (!inCanary && canaryDone) {
            if (canaryFailed || options.failureLimitReached(failures, ended)) {
                held = true;
                qCWarning(lcWorker) << (canaryFailed ? "A canary device was not upgraded;"
                                                     : "The failure limit is reached;")
                                    << "no further device starts";
                changed.notify_all();
                return false;
            }
            break;
        }
        // Other slots wait for the canary devices, which go one at a time.
        changed.wait(lock);
    }
    *address = queue.takeFirst();
    ++started;
    slotTable[slot] = SlotState {*address, 0, QString()};
    return true;
}

void RunEngine::processDevice(int slot, const QString &address)
{
    Probe probeDevice;
    Transfer transferDevice;
    std::shared_ptr<const PackageImage> runPackage;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        probeDevice = probe;
        transferDevice = transfer;
        runPackage = package;
    }
    bool succeeded = false;
    const bool answered = probeDevice(address);
    QString result;
    if (answered) {
        jobState->setStatusText(workerText("Starting transmission\uFF1A%1").arg(address));
        // After a break the device in progress is not handed a package it was
        // never meant to get once the operator stopped the run.
        succeeded = !isBreakRequested() && transferDevice(runPackage, address, slot);
        if (succeeded) {
            jobState->setStatusText(workerText("Transmission successful:%1").arg(address));
            result = workerText("Successful");
        } else {
            // The transfer's own reason follows the fixed text, so that no log
            // is needed to see why a device failed (TCP failures also raise a box).
            QString status = workerText("Transmission failure\uFF1A%1").arg(address);
            const QString reason = failureReason(slot);
            if (!reason.isEmpty())
                status += QStringLiteral(" \u2014 ") + reason;
            jobState->setStatusText(status);
            result = workerText("Failure");
        }
    } else {
        jobState->setStatusText(workerText("Destination IP isn't existence\uFF1A%1").arg(address));
        result = workerText("IP isn't existence");
    }
    record(address, succeeded, result);
    const std::lock_guard<std::mutex> lock(mutex);
    ++ended;
    // Only a failed transfer counts towards the failure limit.
    if (answered && !succeeded)
        ++failures;
    if (ended <= options.canary && !succeeded)
        canaryFailed = true;
    slotTable[slot] = SlotState();
    changed.notify_all();
}

void RunEngine::record(const QString &address, bool succeeded, const QString &result)
{
    const std::lock_guard<std::mutex> order(recordLock);
    const QString time = timeStamp();
    const int number = jobState->recordDevice(address, succeeded, time, result);
    const QStringList row {QString::number(number), time, address, result};
    std::shared_ptr<RunJournal> runJournal;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        runJournal = journal;
    }
    if (runJournal)
        runJournal->append(row);
    qCInfo(lcWorker) << "Device" << number << address << result;
    emit deviceEnded(row);
}

QString RunEngine::failureReason(int slot) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return slotTable.value(slot).failureReason.simplified().left(MaxFailureReasonChars);
}

bool RunEngine::pauseBeforeNextDevice()
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pauseMs.load());
    changed.wait_until(lock, deadline, [this] { return queue.isEmpty() || breakRequested || held; });
    return !queue.isEmpty() && !breakRequested && !held;
}

// The addresses a safety stop kept back are recorded, so that the outcome
// names every device of the list; a break records only the devices it tried.
void RunEngine::holdRemaining()
{
    QStringList remaining;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!held)
            return;
        remaining.swap(queue);
    }
    for (const QString &address : qAsConst(remaining))
        record(address, false, workerText("Held"));
}

QString RunEngine::summary() const
{
    const int failed = jobState->failList().size();
    const int successes = jobState->okList().size();
    if (failed > 0)
        return workerText("%1 failure %2 successful").arg(failed).arg(successes);
    return workerText("%1 successful ").arg(successes);
}
