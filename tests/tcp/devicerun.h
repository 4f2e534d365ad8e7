#pragma once

#include "transfer/tcpupgrade.h"

#include <QList>
#include <QSemaphore>
#include <QStringList>

// The TCP worker with its run reduced to the transfers themselves, on the
// worker thread as in a real run; the probe and the pause belong to the base.
class DeviceRun final : public TcpUpgrade
{
public:
    QString file;
    QStringList addresses;
    QList<bool> outcomes;
    // Held by the test to let a break arrive before the first transfer.
    QSemaphore go {1};

protected:
    void run() override
    {
        go.acquire();
        for (const QString &address : qAsConst(addresses))
            outcomes.append(transmitFile(file, address));
        go.release();
    }
};
