#pragma once

#include "core/run/runoptions.h"
#include "core/run/runtarget.h"
#include "core/run/versionreading.h"
#include "core/transfer/outcomereason.h"

#include <QList>
#include <QVector>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class QThread;

// Watches devices that have just been sent their package until they are back
// from the reboot that follows: gone from ping and answering again (an
// "UPGRADE SAFELY" device also accepting a connection on its port), then, when
// the target reads its version, on the version expected, or without one on a
// version other than the one read before the transfer (unless the run forces).
// A device in no group that never seems to go away counts as back once the
// reboot grace has passed; a device of a group must be seen back: gone and
// answering again, or read on its new version. A read that fails after the
// reboot is tried again until the version is read or the time is up. The
// whole wait is bounded by the options' back-within time. The looks run on a
// few threads of the watch's own, never on a run's slots, and each device
// ends in exactly one verdict, handed to the done callback on one of those
// threads.
class RebootWatch final
{
public:
    using Clock = std::chrono::steady_clock;
    using Probe = std::function<bool(const QString &address)>;
    using VersionRead = std::function<VersionReading(const RunTarget &target)>;

    // The ways to look at a device; each call blocks for a bounded time.
    struct Looks
    {
        Probe ping;
        Probe port; // the "UPGRADE SAFELY" port accepts a connection
        VersionRead version;
    };

    struct Verdict
    {
        bool back = false; // back, and on a version it accepts (acceptsVersion) when one is read
        qint64 backAfterMs = -1;
        QString versionAfter;
        OutcomeReason failure; // when not back
    };
    using Done = std::function<void(int target, const Verdict &verdict)>;

    // At most this many devices are looked at the same moment.
    static constexpr int MaxThreads = 32;
    // After a version read that failed, the next read waits this many watch
    // intervals: an agent still starting is not asked at every look.
    static constexpr int ReadErrorBackoffIntervals = 3;

    RebootWatch(Looks looks, const RunOptions &options, Done done);
    ~RebootWatch();
    RebootWatch(const RebootWatch &) = delete;
    RebootWatch &operator=(const RebootWatch &) = delete;

    // Starts watching target's device, whose transfer ended at transferEnded.
    // versionBefore is the version read before the transfer; empty or
    // VersionReading::unreadText() when there is none to compare with.
    void watch(int target, const RunTarget &device, Clock::time_point transferEnded,
               const QString &versionBefore = QString());
    // Every device still watched ends at once, "not verified: interrupted".
    void breakOff();
    // Blocks until every device watched has its verdict.
    void finish();

private:
    enum class Phase { GoingAway, ComingBack, Version };

    struct Watched
    {
        int target = -1;
        RunTarget device;
        Phase phase = Phase::GoingAway;
        Clock::time_point transferEnded;
        Clock::time_point nextLook;
        int pauseMs = 0; // until the next look
        QString versionBefore; // empty when unknown
        qint64 backAfterMs = -1;
        bool answersPing = false;
        QString lastVersion;
        QString lastError;
    };

    void runThread();
    // Under mutex: the place of the device due first, -1 when none is waiting.
    int firstDue() const;
    // One look; true with the verdict once the device's watch has ended.
    bool look(Watched &watched, Verdict *verdict) const;
    bool isBack(Watched &watched) const;
    // Whether the device may count as back while it never stopped answering.
    bool rebootCounted(Watched &watched) const;
    bool showsNewVersion(const Watched &watched, const VersionReading &reading) const;
    bool readVersion(Watched &watched, Verdict *verdict) const;
    // Whether a version read proves the device took its new firmware.
    bool acceptsVersion(const Watched &watched, const QString &version) const;
    Verdict timedOut(const Watched &watched) const;
    QString notBackDetail(const Watched &watched) const;
    static Verdict interrupted(const Watched &watched);

    Looks looks;
    RunOptions options;
    Done done;

    std::mutex mutex;
    std::condition_variable changed;
    QList<Watched> waiting; // guarded by mutex
    int looking = 0; // devices being looked at right now; guarded by mutex
    bool broken = false; // guarded by mutex
    bool finishing = false; // guarded by mutex
    QVector<QThread *> threads; // guarded by mutex
};
