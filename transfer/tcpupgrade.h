#pragma once

#include "upgrade/upgradethread.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

class TcpUpload;

// The worker for "UPGRADE SAFELY" devices. transmitFile runs on the worker
// thread and hands the session to the GUI thread, where all socket work is done;
// it then sleeps until the session reports an outcome, a break arrives or the
// outcome limit passes. Failures the operator must see leave as failureSig,
// always on the GUI thread, the outcome limit's included.
class TcpUpgrade : public UpgradeThread
{
    Q_OBJECT

public:
    // How long one device may take, from the start of its session to its outcome.
    static constexpr int OutcomeLimitSecs = 600;

    explicit TcpUpgrade(QObject *parent = nullptr);
    ~TcpUpgrade() override;

    bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip) override;
    void breakTransmission() override;

    // Test seam: the outcome limit in milliseconds.
    void setOutcomeLimit(int ms);
    // Test seam, GUI thread: the session's silence limit in milliseconds.
    void setSilenceLimit(int ms);

signals:
    // The device address followed by the reason, translated; for a message box.
    void failureSig(const QString &text);

public slots:
    void connectSlot(int code);

private:
    // What the worker hands to the GUI thread for one device.
    struct SessionRequest
    {
        quint64 device = 0;
        QString host;
        std::shared_ptr<const PackageImage> package;
        QString userName;
        QString password;
    };

private slots:
    // GUI thread: the three calls the worker posts, by name. They carry
    // nothing; what they need waits under the mutex, where ThreadSanitizer
    // sees it pass. (A functor or member pointer would be an object built on
    // the worker thread and read on this one through Qt's event queue, whose
    // lock ThreadSanitizer cannot see.)
    void startSession();
    void stopSession();
    void reportPendingFailures();

private:
    void setResult(int value);
    // GUI thread: sets the outcome of the session's device and, with a reason,
    // reports its address with the reason. Ignored once the worker has moved on.
    void settle(int value, const QString &reason = QString());

    // 0 pending, 1 succeeded, -1 failed; guarded by mutex, signalled by outcomeSet.
    int result = 0;
    QString deviceIp;
    // Counts the devices; guarded by mutex. The session's device number is
    // the GUI thread's alone.
    quint64 currentDevice = 0;
    quint64 sessionDevice = 0;
    std::optional<SessionRequest> pendingStart;
    QStringList pendingFailures;
    TcpUpload *upload = nullptr;
    // Standard rather than Qt primitives, so that ThreadSanitizer sees them.
    std::mutex mutex;
    std::condition_variable outcomeSet;
    std::atomic<int> outcomeLimitMs {OutcomeLimitSecs * 1000};
};
