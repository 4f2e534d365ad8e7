#pragma once

#include "app/jobstate.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

class PackageImage;

// The background worker of a batch run: probes each address of the job in turn,
// hands every device that answers to the transfer of a subclass and records the
// outcome in the job record. It never talks to widgets.
class UpgradeThread : public QThread
{
    Q_OBJECT
public:
    static constexpr int DevicePauseMs = 4000; // pause between two devices
    // The longest reason a failed device's status line carries.
    static constexpr int MaxFailureReasonChars = 120;

    explicit UpgradeThread(QObject *parent = nullptr);
    // Subclasses stop their transfer and wait() in their own destructor.
    ~UpgradeThread() override;

    // GUI thread. Starts a run that sends `package`, the copy checked for it,
    // to every device. Refuses (false) while a run of any worker is under way.
    bool startUpgrade(std::shared_ptr<const PackageImage> package);
    // GUI thread: empties the queue, cuts the transfer short and waits for the
    // run to end. The device in progress is recorded as usual.
    void breakUpgrade();

    // The transfer of one device, on the worker thread, with the run's package
    // copy and the address as typed in the list. Implementations take the address through
    // Ipv4Address::canonical() before any network use. Blocks until the transfer
    // has ended; true only if it succeeded.
    virtual bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip) = 0;
    // GUI thread: makes a transfer in progress end promptly (transmitFile then
    // returns false). Safe when no transfer is in progress.
    virtual void breakTransmission() = 0;

    void setDevicePause(int ms);

public slots:
    // GUI thread. A text that says the transfer failed ("Put Failed! ...") is
    // also kept as the reason of the device in progress.
    void subProgressSlot(float percent, const QString &text);

protected:
    void run() override;

    // True once breakUpgrade() has been called for the current run. A transfer
    // that waits in steps may also test it, so a break that arrives just before
    // transmitFile() starts is not missed.
    bool isBreakRequested() const;
    int devicePause() const { return devicePauseMs; }

    JobState *jobState;

private:
    bool takeNextAddress(QString *address);
    QString takeFailureReason();
    void processDevice(const std::shared_ptr<const PackageImage> &package, const QString &address);
    // Waits out the pause; false when the queue has run empty meanwhile.
    bool pauseBeforeNextDevice();
    QString summary() const;

    mutable std::mutex queueLock;
    std::condition_variable queueChanged;
    QStringList ipQueue;
    std::shared_ptr<const PackageImage> runPackage;
    QString failureReason; // of the device in progress
    bool breakRequested = false;
    std::atomic<int> devicePauseMs {DevicePauseMs};

    // Only one run may exist across all workers; JobState::isRunning() is only
    // set once the thread has begun, too late to refuse a second start.
    static std::atomic<bool> runClaimed;
};
