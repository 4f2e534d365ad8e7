#pragma once

#include "core/run/upgradethread.h"
#include "core/transfer/outcomereason.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class TcpUpload;

// The worker for "UPGRADE SAFELY" devices. transmitFile runs on the worker
// thread and hands the session to the GUI thread, where all socket work is done;
// it then sleeps until the session reports an outcome or a break arrives. A
// device that keeps the transfer moving is never cut, however slow: while the
// body is on its way the worker waits at most the silence limit (and a grace)
// past the session's last move, and once the last block has left at most the
// outcome limit for FINISH. Every wait is bounded, and as each block moves the
// session on once, so is their sum. Failures the operator must see leave as
// failureSig, always on the GUI thread, the outcome limit's included.
class TcpUpgrade : public UpgradeThread
{
    Q_OBJECT

public:
    // How long a device may take to say FINISH once the last block has left:
    // it writes its flash meanwhile and says nothing.
    static constexpr int OutcomeLimitSecs = 600;
    // How long past the session's silence limit the worker waits on its own
    // for a session that moves nothing on: the session's reason, which says
    // how far the device got, is meant to come first.
    static constexpr int SilenceGraceMs = 5000;

    explicit TcpUpgrade(QObject *parent = nullptr);
    ~TcpUpgrade() override;

    bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip) override;
    bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip,
                      int slot) override;
    // A target with a login of its own logs in with it, any other with the job's.
    bool transmitTarget(const RunTarget &target, int slot) override;
    void breakTransmission() override;

    // Test seam: the outcome limit in milliseconds, counted from the last block.
    void setOutcomeLimit(int ms);
    // Test seam, GUI thread: the session's silence limit in milliseconds.
    void setSilenceLimit(int ms);

signals:
    // The device address followed by the reason, translated; for a message box.
    void failureSig(const QString &text);

public slots:
    // The session codes of slot 0.
    void connectSlot(int code);

protected:
    // GUI thread: a session of its own for every slot, sending at the run's interval.
    void prepareSlots(int count) override;

private:
    bool transmit(const std::shared_ptr<const PackageImage> &package, const QString &ip, int slot,
                  const QString &userName, const QString &password);

    // What the worker hands to the GUI thread for one device.
    struct SessionRequest
    {
        quint64 device = 0;
        QString host;
        std::shared_ptr<const PackageImage> package;
        QString userName;
        QString password;
    };

    // One device at a time in one slot. Every request between the two threads
    // names the device it is meant for, so that nothing aimed at an earlier
    // device of the slot touches a later one. Everything but the session is
    // guarded by mutex; sessionDevice is the GUI thread's alone.
    struct Slot
    {
        TcpUpload *upload = nullptr;
        // 0 pending, 1 succeeded, -1 failed; signalled by outcomeSet.
        int result = 0;
        OutcomeReason failure;
        QString deviceIp;
        // Counts the devices of the slot.
        quint64 currentDevice = 0;
        // The device whose session runs on the GUI thread, 0 for none.
        quint64 sessionDevice = 0;
        std::optional<SessionRequest> pendingStart;
        // Sessions of devices up to this one stop.
        quint64 stopThrough = 0;
        // When the current device's session last moved on, and when its last
        // block left; they bound the worker's wait.
        std::chrono::steady_clock::time_point movedAt;
        std::optional<std::chrono::steady_clock::time_point> bodySentAt;
    };

private slots:
    // GUI thread: the three calls the worker posts, by name. They carry
    // nothing; what they need waits under the mutex, where ThreadSanitizer
    // sees it pass. (A functor or member pointer would be an object built on
    // the worker thread and read on this one through Qt's event queue, whose
    // lock ThreadSanitizer cannot see.)
    void startSessions();
    void stopSessions();
    void reportPendingFailures();

private:
    void addSlot();
    void handleCode(int slot, int code);
    // Ends the slot's device: no session of it starts any more, a running one stops.
    void endDevice(int slot);
    // Under mutex: marks the slot's current device's session for stopping.
    void requestStop(Slot &slot);
    // Stops the marked sessions, on the GUI thread.
    void postStopSessions();
    // GUI thread: sets the outcome of the slot's device, with the session's
    // reason when it failed, and with a box text reports its address with that
    // text. Only the first outcome of a device counts, and none once the
    // worker has moved on.
    void settle(int slot, int value, const QString &boxText = QString());
    // GUI thread: the slot's session moved on, or handed over its last block.
    void noteMove(int slot, bool bodySent);
    // Worker thread, under mutex: waits for the outcome of the slot's device
    // while the session keeps moving; false when it stopped moving or FINISH
    // did not come in time, with the reason.
    bool waitForOutcome(std::unique_lock<std::mutex> &lock, Slot &slot, OutcomeReason *reason);

    // Created on the GUI thread between runs only; the list itself is read
    // by the slots' threads during a run.
    std::vector<Slot> deviceSlots;
    QStringList pendingFailures;
    // Set on the GUI thread, read by the worker to bound its wait.
    std::atomic<int> silenceLimitMs {-1};
    // Standard rather than Qt primitives, so that ThreadSanitizer sees them.
    std::mutex mutex;
    std::condition_variable outcomeSet;
    std::atomic<int> outcomeLimitMs {OutcomeLimitSecs * 1000};
};
