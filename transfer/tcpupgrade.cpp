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

bool TcpUpgrade::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip)
{
    const QString host = Ipv4Address::canonical(ip);
    const QString userName = jobState->userName();
    const QString password = jobState->password();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        deviceIp = ip;
        // A break that came between the worker's last look and here ends the
        // device: the GUI thread now waits for this thread and would never run
        // the session. Tested under the lock breakTransmission() takes after
        // the break is flagged, so one of the two sides always sees the other.
        if (isBreakRequested())
            return false;
        result = 0;
    }
    if (host.isEmpty()) {
        qCWarning(lcTcp) << "not an IPv4 address, nothing sent:" << ip;
        return false;
    }
    TcpUpload *session = upload;
    QMetaObject::invokeMethod(
        session,
        [session, host, package, userName, password] { session->start(host, package, userName, password); },
        Qt::QueuedConnection);

    bool ok = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto limit = std::chrono::milliseconds(outcomeLimitMs.load());
        outcomeSet.wait_for(lock, limit, [this] { return result != 0; });
        ok = result > 0;
    }
    if (!ok)
        qCDebug(lcTcp) << "no success from" << host;
    breakTransmission();
    return ok;
}

void TcpUpgrade::breakTransmission()
{
    setResult(-1);
    TcpUpload *session = upload;
    if (QThread::currentThread() == session->thread())
        session->stop();
    else
        QMetaObject::invokeMethod(
            session, [session] { session->stop(); }, Qt::QueuedConnection);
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
        setResult(1);
        break;
    case TcpUpload::Closed:
    case TcpUpload::Failed:
        fail(tr(" Transmission failure，please check network!!"));
        break;
    case TcpUpload::LoginRefused:
        fail(tr(" Username error，transmission failure!!"));
        break;
    case TcpUpload::ChipMismatch:
        fail(tr(" The type of chip failure，please change upgrade file!!"));
        break;
    default:
        break;
    }
}

void TcpUpgrade::fail(const QString &reason)
{
    QString text;
    {
        // The address is taken with the outcome: once the outcome is set the
        // worker may go on and name the next device.
        const std::lock_guard<std::mutex> lock(mutex);
        text = deviceIp + reason;
        result = -1;
        outcomeSet.notify_all();
    }
    emit failureSig(text);
}
