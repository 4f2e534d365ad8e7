#include "transfer/tcpupgrade.h"

#include "app/logging.h"
#include "targets/ipv4address.h"
#include "transfer/tcpupload.h"

#include <chrono>

TcpUpgrade::TcpUpgrade(QObject *parent)
    : UpgradeThread(parent)
    , upload(new TcpUpload(this))
{
    connect(upload, &TcpUpload::connectSig, this, &TcpUpgrade::connectSlot);
    connect(upload, &TcpUpload::progressSig, this, &UpgradeThread::subProgressSlot);
}

TcpUpgrade::~TcpUpgrade()
{
    // A break, not only a stop of this device: a run left going would hand the
    // next device's session to a GUI thread that is waiting here for it to end.
    breakUpgrade();
}

void TcpUpgrade::setOutcomeLimit(int ms)
{
    outcomeLimitMs = ms;
}

void TcpUpgrade::setSilenceLimit(int ms)
{
    upload->setSilenceLimit(ms);
}

bool TcpUpgrade::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip)
{
    const QString host = Ipv4Address::canonical(ip);
    const QString userName = jobState->userName();
    const QString password = jobState->password();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        deviceIp = ip;
        ++currentDevice;
        // A break that came between the worker's last look and here ends the
        // device: the GUI thread now waits for this thread and would never run
        // the session. Tested under the lock breakTransmission() takes after
        // the break is flagged, so one of the two sides always sees the other.
        if (isBreakRequested())
            return false;
        result = 0;
        if (!host.isEmpty())
            pendingStart = SessionRequest {currentDevice, host, package, userName, password};
    }
    if (host.isEmpty()) {
        qCWarning(lcTcp) << "not an IPv4 address, nothing sent:" << ip;
        return false;
    }
    QMetaObject::invokeMethod(this, "startSession", Qt::QueuedConnection);

    bool ok = false;
    bool timedOut = false;
    const int limitMs = outcomeLimitMs.load();
    {
        std::unique_lock<std::mutex> lock(mutex);
        outcomeSet.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return result != 0; });
        if (result == 0) {
            timedOut = true;
            result = -1;
            pendingFailures.append(deviceIp + tr(" Transmission failure，please check network!!"));
        }
        ok = result > 0;
    }
    if (timedOut) {
        qCWarning(lcTcp) << host << "gave no outcome within" << limitMs << "ms";
        QMetaObject::invokeMethod(this, "reportPendingFailures", Qt::QueuedConnection);
    }
    breakTransmission();
    return ok;
}

void TcpUpgrade::breakTransmission()
{
    {
        // A session not started yet never starts.
        const std::lock_guard<std::mutex> lock(mutex);
        pendingStart.reset();
    }
    setResult(-1);
    if (QThread::currentThread() == thread())
        stopSession();
    else
        QMetaObject::invokeMethod(this, "stopSession", Qt::QueuedConnection);
}

void TcpUpgrade::startSession()
{
    std::optional<SessionRequest> request;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        request.swap(pendingStart);
    }
    if (!request)
        return;
    sessionDevice = request->device;
    upload->start(request->host, request->package, request->userName, request->password);
}

void TcpUpgrade::stopSession()
{
    sessionDevice = 0;
    upload->stop();
}

void TcpUpgrade::reportPendingFailures()
{
    QStringList texts;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        texts.swap(pendingFailures);
    }
    for (const QString &text : qAsConst(texts))
        emit failureSig(text);
}

void TcpUpgrade::setResult(int value)
{
    const std::lock_guard<std::mutex> lock(mutex);
    result = value;
    outcomeSet.notify_all();
}

void TcpUpgrade::connectSlot(int code)
{
    switch (code) {
    case TcpUpload::Finished:
        settle(1);
        break;
    case TcpUpload::Closed:
    case TcpUpload::Failed:
        settle(-1, tr(" Transmission failure，please check network!!"));
        break;
    case TcpUpload::LoginRefused:
        settle(-1, tr(" Username error，transmission failure!!"));
        break;
    case TcpUpload::ChipMismatch:
        settle(-1, tr(" The type of chip failure，please change upgrade file!!"));
        break;
    default:
        break;
    }
}

void TcpUpgrade::settle(int value, const QString &reason)
{
    QString text;
    {
        // The address is taken with the outcome: once the outcome is set the
        // worker may go on and name the next device. A session the worker has
        // already given up on must not settle that next device.
        const std::lock_guard<std::mutex> lock(mutex);
        if (sessionDevice != currentDevice)
            return;
        result = value;
        outcomeSet.notify_all();
        if (!reason.isEmpty())
            text = deviceIp + reason;
    }
    if (!text.isEmpty())
        emit failureSig(text);
}
