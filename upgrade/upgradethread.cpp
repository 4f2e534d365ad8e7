#include "upgrade/upgradethread.h"

#include "app/logging.h"
#include "upgrade/pingprobe.h"

#include <QDateTime>

#include <chrono>
#include <cmath>
#include <limits>

std::atomic<bool> UpgradeThread::runClaimed {false};

UpgradeThread::UpgradeThread(QObject *parent)
    : QThread(parent)
    , jobState(JobState::instance())
{
}

UpgradeThread::~UpgradeThread()
{
    // Subclasses already waited; this only keeps QThread from being destroyed
    // while running should one of them forget.
    {
        const std::lock_guard<std::mutex> lock(queueLock);
        ipQueue.clear();
        breakRequested = true;
        queueChanged.notify_all();
    }
    wait();
}

bool UpgradeThread::startUpgrade(std::shared_ptr<const PackageImage> package)
{
    if (!package)
        return false;
    if (jobState->isRunning())
        return false;
    bool expected = false;
    if (!runClaimed.compare_exchange_strong(expected, true))
        return false;
    // The previous run of this worker may still be returning from run().
    wait();
    {
        const std::lock_guard<std::mutex> lock(queueLock);
        breakRequested = false;
        runPackage = std::move(package);
    }
    start();
    return true;
}

void UpgradeThread::breakUpgrade()
{
    {
        const std::lock_guard<std::mutex> lock(queueLock);
        ipQueue.clear();
        breakRequested = true;
        // Ends a pause between two devices at once rather than keeping the
        // window blocked for the rest of it.
        queueChanged.notify_all();
    }
    breakTransmission();
    wait();
}

void UpgradeThread::setDevicePause(int ms)
{
    devicePauseMs = qMax(0, ms);
}

void UpgradeThread::subProgressSlot(float percent, const QString &text)
{
    int whole = 0;
    if (std::isfinite(percent)) {
        const float limit = float(std::numeric_limits<int>::max() / 2);
        whole = int(std::trunc(qBound(-limit, percent, limit)));
    }
    jobState->setSubProgress(whole, text);
    // Routine reports ("OK", block counts, "Put Finished!") are no reason.
    if (text.contains(QLatin1String("fail"), Qt::CaseInsensitive)) {
        const std::lock_guard<std::mutex> lock(queueLock);
        failureReason = text;
    }
}

bool UpgradeThread::isBreakRequested() const
{
    const std::lock_guard<std::mutex> lock(queueLock);
    return breakRequested;
}

void UpgradeThread::run()
{
    const QStringList addresses = jobState->ipList();
    std::shared_ptr<const PackageImage> package;
    {
        const std::lock_guard<std::mutex> lock(queueLock);
        // A break that came before the thread got here leaves nothing to do.
        ipQueue = breakRequested ? QStringList() : addresses;
        package = runPackage;
    }
    jobState->beginRun();
    qCInfo(lcWorker) << "Run started over" << addresses.size() << "addresses";

    QString address;
    while (takeNextAddress(&address)) {
        processDevice(package, address);
        if (!pauseBeforeNextDevice())
            break;
    }

    const QString text = summary();
    {
        const std::lock_guard<std::mutex> lock(queueLock);
        runPackage.reset();
    }
    jobState->finishRun(text);
    qCInfo(lcWorker) << "Run ended:" << text;
    runClaimed = false;
}

bool UpgradeThread::takeNextAddress(QString *address)
{
    const std::lock_guard<std::mutex> lock(queueLock);
    if (ipQueue.isEmpty())
        return false;
    *address = ipQueue.takeFirst();
    // A reason left from the previous device must not be shown for this one.
    failureReason.clear();
    return true;
}

QString UpgradeThread::takeFailureReason()
{
    const std::lock_guard<std::mutex> lock(queueLock);
    QString reason = failureReason.simplified().left(MaxFailureReasonChars);
    failureReason.clear();
    return reason;
}

void UpgradeThread::processDevice(const std::shared_ptr<const PackageImage> &package, const QString &address)
{
    bool succeeded = false;
    QString result;
    if (PingProbe::answers(address)) {
        jobState->setStatusText(tr("Starting transmission\uFF1A%1").arg(address));
        // After a break the device in progress is not handed a package it was
        // never meant to get once the operator stopped the run.
        succeeded = !isBreakRequested() && transmitFile(package, address);
        if (succeeded) {
            jobState->setStatusText(tr("Transmission successful:%1").arg(address));
            result = tr("Successful");
        } else {
            // The transfer's own reason follows the fixed text, so that no log
            // is needed to see why a device failed (TCP failures also raise a box).
            QString status = tr("Transmission failure\uFF1A%1").arg(address);
            const QString reason = takeFailureReason();
            if (!reason.isEmpty())
                status += QStringLiteral(" \u2014 ") + reason;
            jobState->setStatusText(status);
            result = tr("Failure");
        }
    } else {
        jobState->setStatusText(tr("Destination IP isn't existence\uFF1A%1").arg(address));
        result = tr("IP isn't existence");
    }
    const QString timeStamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    const int number = jobState->recordDevice(address, succeeded, timeStamp, result);
    qCInfo(lcWorker) << "Device" << number << address << result;
}

bool UpgradeThread::pauseBeforeNextDevice()
{
    std::unique_lock<std::mutex> lock(queueLock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(devicePauseMs.load());
    queueChanged.wait_until(lock, deadline, [this] { return ipQueue.isEmpty(); });
    return !ipQueue.isEmpty();
}

QString UpgradeThread::summary() const
{
    const int failures = jobState->failList().size();
    const int successes = jobState->okList().size();
    if (failures > 0)
        return tr("%1 failure %2 successful").arg(failures).arg(successes);
    return tr("%1 successful ").arg(successes);
}
