#include "core/run/rebootwatch.h"

#include "core/logging/logging.h"
#include "core/transfer/tcpclient.h"

#include <QThread>

namespace {

qint64 msecsBetween(RebootWatch::Clock::time_point from, RebootWatch::Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

QString seconds(int ms)
{
    return QString::number(ms / 1000);
}

} // namespace

RebootWatch::RebootWatch(Looks looks, const RunOptions &options, Done done)
    : looks(std::move(looks))
    , options(options)
    , done(std::move(done))
{
}

RebootWatch::~RebootWatch()
{
    breakOff();
    finish();
}

void RebootWatch::watch(int target, const RunTarget &device, Clock::time_point transferEnded)
{
    Watched watched;
    watched.target = target;
    watched.device = device;
    watched.transferEnded = transferEnded;
    // The first look comes once the device had time to begin its reboot.
    watched.nextLook = transferEnded + std::chrono::milliseconds(options.watchIntervalMs);
    const std::lock_guard<std::mutex> lock(mutex);
    if (broken) {
        // Not watched at all: a second break came before the transfer ended.
        // The verdict still comes from a watch thread, as every other one.
        watched.nextLook = Clock::now();
    }
    waiting.append(watched);
    const int busy = looking + waiting.size();
    if (threads.size() < MaxThreads && threads.size() < busy) {
        threads.append(QThread::create([this] { runThread(); }));
        threads.constLast()->start();
    }
    changed.notify_all();
}

void RebootWatch::breakOff()
{
    const std::lock_guard<std::mutex> lock(mutex);
    broken = true;
    changed.notify_all();
}

void RebootWatch::finish()
{
    QVector<QThread *> ended;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        finishing = true;
        changed.notify_all();
        ended.swap(threads);
    }
    for (QThread *thread : qAsConst(ended)) {
        thread->wait();
        delete thread;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    finishing = false;
}

int RebootWatch::firstDue() const
{
    int first = -1;
    for (int place = 0; place < waiting.size(); ++place) {
        if (first < 0 || waiting.at(place).nextLook < waiting.at(first).nextLook)
            first = place;
    }
    return first;
}

void RebootWatch::runThread()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (broken && !waiting.isEmpty()) {
            const Watched watched = waiting.takeFirst();
            lock.unlock();
            done(watched.target, interrupted(watched));
            lock.lock();
            continue;
        }
        const int place = firstDue();
        if (place < 0) {
            if (finishing && looking == 0)
                return;
            // Also while finishing: another thread still looks at a device
            // that may come back here.
            changed.wait(lock);
            continue;
        }
        const Clock::time_point due = waiting.at(place).nextLook;
        if (due > Clock::now()) {
            changed.wait_until(lock, due);
            continue;
        }
        Watched watched = waiting.takeAt(place);
        ++looking;
        lock.unlock();
        Verdict verdict;
        const bool ended = look(watched, &verdict);
        lock.lock();
        --looking;
        if (!ended && broken) {
            lock.unlock();
            done(watched.target, interrupted(watched));
            lock.lock();
        } else if (ended) {
            lock.unlock();
            done(watched.target, verdict);
            lock.lock();
        } else {
            watched.nextLook = Clock::now() + std::chrono::milliseconds(options.watchIntervalMs);
            waiting.append(watched);
        }
        changed.notify_all();
    }
}

bool RebootWatch::look(Watched &watched, Verdict *verdict) const
{
    const Clock::time_point now = Clock::now();
    if (msecsBetween(watched.transferEnded, now) >= options.backWithinMs) {
        *verdict = timedOut(watched);
        return true;
    }
    if (watched.phase != Phase::Version) {
        if (!isBack(watched))
            return false;
        watched.backAfterMs = msecsBetween(watched.transferEnded, Clock::now());
        watched.phase = Phase::Version;
        qCInfo(lcWorker).noquote() << "Device" << watched.device.address << "is back after"
                                   << watched.backAfterMs / 1000 << "s";
    }
    if (!watched.device.readsVersion() || !looks.version) {
        verdict->back = true;
        verdict->backAfterMs = watched.backAfterMs;
        return true;
    }
    return readVersion(watched, verdict);
}

// A device is back once it answers ping again after it went away, or once
// the grace has passed while it never stopped answering.
bool RebootWatch::isBack(Watched &watched) const
{
    watched.answersPing = looks.ping(watched.device.address);
    if (watched.phase == Phase::GoingAway) {
        if (!watched.answersPing) {
            watched.phase = Phase::ComingBack;
            return false;
        }
        if (msecsBetween(watched.transferEnded, Clock::now()) < options.rebootGraceMs)
            return false;
    } else if (!watched.answersPing) {
        return false;
    }
    if (watched.device.devType == RunTarget::UpgradeSafely && looks.port
        && !looks.port(watched.device.address)) {
        watched.phase = Phase::ComingBack;
        return false;
    }
    return true;
}

bool RebootWatch::readVersion(Watched &watched, Verdict *verdict) const
{
    const VersionReading reading = looks.version(watched.device);
    switch (reading.status) {
    case VersionReading::Status::Read:
        watched.lastVersion = reading.text;
        if (!reading.text.contains(watched.device.expectVersion))
            return false; // read again: a device may report its old version for a while
        verdict->back = true;
        verdict->backAfterMs = watched.backAfterMs;
        verdict->versionAfter = reading.text;
        return true;
    case VersionReading::Status::Refused:
        // Asking again would be refused again.
        verdict->backAfterMs = watched.backAfterMs;
        verdict->versionAfter = watched.lastVersion;
        verdict->failure = OutcomeReason(OutcomeReason::Category::NotVerified,
                                         QStringLiteral("version unread: %1").arg(reading.error));
        return true;
    case VersionReading::Status::NoAnswer:
        watched.lastError = reading.error;
        return false;
    }
    return false;
}

RebootWatch::Verdict RebootWatch::timedOut(const Watched &watched) const
{
    Verdict verdict;
    verdict.backAfterMs = watched.backAfterMs;
    verdict.versionAfter = watched.lastVersion;
    const QString limit = seconds(options.backWithinMs);
    if (watched.phase != Phase::Version) {
        const QString detail
            = watched.answersPing
                  ? QStringLiteral("answers ping, but port %1 did not accept within %2 s of the transfer")
                        .arg(TcpClient::DevicePort)
                        .arg(limit)
                  : QStringLiteral("no answer to ping within %1 s of the transfer").arg(limit);
        verdict.failure = OutcomeReason(OutcomeReason::Category::NotBack, detail);
    } else if (!watched.lastVersion.isEmpty()) {
        verdict.failure = OutcomeReason(OutcomeReason::Category::WrongVersion,
                                        QStringLiteral("reads \"%1\", not \"%2\"")
                                            .arg(watched.lastVersion, watched.device.expectVersion));
    } else {
        verdict.failure
            = OutcomeReason(OutcomeReason::Category::NotVerified,
                            QStringLiteral("version unread within %1 s: %2").arg(limit, watched.lastError));
    }
    return verdict;
}

RebootWatch::Verdict RebootWatch::interrupted(const Watched &watched)
{
    Verdict verdict;
    verdict.backAfterMs = watched.backAfterMs;
    verdict.versionAfter = watched.lastVersion;
    verdict.failure = OutcomeReason(OutcomeReason::Category::NotVerified, QStringLiteral("interrupted"));
    return verdict;
}
