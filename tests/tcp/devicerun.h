#pragma once

#include "core/package/packageimage.h"
#include "core/run/tcpupgrade.h"

#include <QList>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStringList>

#include <mutex>

// The TCP worker with its run reduced to the transfers themselves, on the
// worker thread as in a real run; the probe and the pause belong to the base.
class DeviceRun final : public TcpUpgrade
{
public:
    std::shared_ptr<const PackageImage> package;
    QStringList addresses;
    // Held by the test to let a break arrive before the first transfer.
    QSemaphore go {1};

protected:
    void run() override
    {
        go.acquire();
        for (const QString &address : qAsConst(addresses)) {
            const bool ok = transmitFile(package, address);
            const std::lock_guard<std::mutex> lock(outcomeLock);
            outcomeList.append(ok);
        }
        go.release();
    }

public:
    // Sets the package and the devices, then starts the run.
    void runOn(const QString &packagePath, const QStringList &devices)
    {
        package = PackageImage::take(packagePath);
        addresses = devices;
        start();
    }

    // Every failure message so far, in the order they came.
    QStringList failureTexts() const
    {
        QStringList all;
        for (const QList<QVariant> &call : failures)
            all.append(call.at(0).toString());
        return all;
    }

    QList<bool> outcomes() const
    {
        const std::lock_guard<std::mutex> lock(outcomeLock);
        return outcomeList;
    }

    // The reason of every failed device, in order.
    QStringList reasons() const
    {
        const std::lock_guard<std::mutex> lock(outcomeLock);
        return reasonList;
    }

protected:
    void reportFailureReason(int slot, const OutcomeReason &reason) override
    {
        {
            const std::lock_guard<std::mutex> lock(outcomeLock);
            reasonList.append(reason.text());
        }
        TcpUpgrade::reportFailureReason(slot, reason);
    }

private:
    QSignalSpy failures {this, &TcpUpgrade::failureSig};
    mutable std::mutex outcomeLock;
    QList<bool> outcomeList;
    QStringList reasonList;
};
