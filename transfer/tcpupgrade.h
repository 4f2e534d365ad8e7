#pragma once

#include "upgrade/upgradethread.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>

class TcpUpload;

// The worker for "UPGRADE SAFELY" devices. transmitFile runs on the worker
// thread and hands the session to the GUI thread, where all socket work is done;
// it then sleeps until the session reports an outcome, a break arrives or the
// outcome limit passes. Failures the operator must see leave as failureSig.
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

signals:
    // The device address followed by the reason, translated; for a message box.
    void failureSig(const QString &text);

public slots:
    void connectSlot(int code);

private:
    void setResult(int value);
    // Sets the outcome and reports the device's address with the reason.
    void fail(const QString &reason);

    // 0 pending, 1 succeeded, -1 failed; guarded by mutex, signalled by outcomeSet.
    int result = 0;
    QString deviceIp;
    TcpUpload *upload = nullptr;
    // Standard rather than Qt primitives, so that ThreadSanitizer sees them.
    std::mutex mutex;
    std::condition_variable outcomeSet;
    std::atomic<int> outcomeLimitMs {OutcomeLimitSecs * 1000};
};
