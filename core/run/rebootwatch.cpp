#include "core/run/rebootwatch.h"

#include "core/logging/logging.h"
#include "core/transfer/tcpclient.h"

#include <QThread>

#include <algorithm>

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

void RebootWatch::watch(int target, const RunTarget &device, Clock::time_point transferEnded,
                        const QString &versionBefore)
{
    Watched watched;
    watched.target = target;
    watched.device = device;
    watched.transferEnded = transferEnded;
    if (versionBefore != VersionReading::unreadText())
        watched.versionBefore = versionBefore;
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
            // A pause never runs past the end of the wait: the verdict comes on time.
            watched.nextLook
                = std::min(Clock::now() + std::chrono::milliseconds(watched.pauseMs),
                           watched.transferEnded + std::chrono::milliseconds(options.backWithinMs));
            waiting.append(watched);
        }
        changed.notify_all();
    }
}

bool RebootWatch::look(Watched &watched, Verdict *verdict) const
{
    watched.pauseMs = options.watchIntervalMs;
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

// A device is back once it answers ping again after it went away, or, while
// it never stopped answering, once its reboot counts (rebootCounted).
bool RebootWatch::isBack(Watched &watched) const
{
    watched.answersPing = looks.ping(watched.device.address);
    if (watched.phase == Phase::GoingAway) {
        if (!watched.answersPing) {
            watched.phase = Phase::ComingBack;
            return false;
        }
        if (!rebootCounted(watched))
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

// The reboot grace stands in for a reboot nobody saw only for a device in no
// group: the next device of a group (the other feed of a rack) must not start
// while this one may be about to go away. A device of a group counts only
// once its new version is read.
bool RebootWatch::rebootCounted(Watched &watched) const
{
    if (watched.device.group.isEmpty())
        return msecsBetween(watched.transferEnded, Clock::now()) >= options.rebootGraceMs;
    if (!watched.device.readsVersion() || !looks.version)
        return false;
    return showsNewVersion(watched, looks.version(watched.device));
}

// Another version than before proves the device took firmware; without the
// version before, only the expected one does. The expected version read on a
// device that had it already (a forced run) proves nothing.
bool RebootWatch::showsNewVersion(const Watched &watched, const VersionReading &reading) const
{
    if (!reading.isRead())
        return false;
    if (!watched.versionBefore.isEmpty())
        return reading.text != watched.versionBefore;
    return reading.shows(watched.device.expectVersion);
}

bool RebootWatch::readVersion(Watched &watched, Verdict *verdict) const
{
    const VersionReading reading = looks.version(watched.device);
    if (!reading.isRead()) {
        // Any failure may pass once the agent is up: no reply yet, no such
        // object yet, a v3 user still busy with the last read.
        watched.lastError = reading.error;
        watched.pauseMs = options.watchIntervalMs * ReadErrorBackoffIntervals;
        qCDebug(lcWorker).noquote() << "The version of" << watched.device.address << "is read again in"
                                    << watched.pauseMs << "ms:" << reading.error;
        return false;
    }
    watched.lastVersion = reading.text;
    if (!acceptsVersion(watched, reading.text))
        return false; // read again: a device may report its old version for a while
    verdict->back = true;
    verdict->backAfterMs = watched.backAfterMs;
    verdict->versionAfter = reading.text;
    return true;
}

bool RebootWatch::acceptsVersion(const Watched &watched, const QString &version) const
{
    if (!watched.device.expectVersion.isEmpty())
        return VersionMatch::matches(version, watched.device.expectVersion);
    // Without an expected version, one unchanged means the new firmware did
    // not take, unless the run flashes whatever a device runs.
    return options.force || watched.versionBefore.isEmpty() || version != watched.versionBefore;
}

RebootWatch::Verdict RebootWatch::timedOut(const Watched &watched) const
{
    Verdict verdict;
    verdict.backAfterMs = watched.backAfterMs;
    verdict.versionAfter = watched.lastVersion;
    if (watched.phase != Phase::Version) {
        verdict.failure = OutcomeReason(OutcomeReason::Category::NotBack, notBackDetail(watched));
    } else if (!watched.lastVersion.isEmpty()) {
        const QString detail = watched.device.expectVersion.isEmpty()
                                   ? QStringLiteral("unchanged, still reads \"%1\"").arg(watched.lastVersion)
                                   : QStringLiteral("reads \"%1\", not \"%2\"")
                                         .arg(watched.lastVersion, watched.device.expectVersion);
        verdict.failure = OutcomeReason(OutcomeReason::Category::WrongVersion, detail);
    } else {
        verdict.failure = OutcomeReason(OutcomeReason::Category::NotVerified,
                                        QStringLiteral("version unread within %1 s: %2")
                                            .arg(seconds(options.backWithinMs), watched.lastError));
    }
    return verdict;
}

// Only what was looked at: no ping when the run does not ping, no port for a
// device that has none to look at.
QString RebootWatch::notBackDetail(const Watched &watched) const
{
    const QString limit = seconds(options.backWithinMs);
    if (options.ping && !watched.answersPing)
        return QStringLiteral("no answer to ping within %1 s of the transfer").arg(limit);
    const bool portLooked = watched.device.devType == RunTarget::UpgradeSafely && looks.port;
    if (watched.phase == Phase::GoingAway || !portLooked)
        return QStringLiteral("no reboot seen");
    const QString port = QStringLiteral("port %1 did not accept within %2 s of the transfer")
                             .arg(TcpClient::DevicePort)
                             .arg(limit);
    return options.ping ? QStringLiteral("answers ping, but ") + port : port;
}

RebootWatch::Verdict RebootWatch::interrupted(const Watched &watched)
{
    Verdict verdict;
    verdict.backAfterMs = watched.backAfterMs;
    verdict.versionAfter = watched.lastVersion;
    verdict.failure = OutcomeReason(OutcomeReason::Category::NotVerified, QStringLiteral("interrupted"));
    return verdict;
}
