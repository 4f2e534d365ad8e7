#include "core/run/tcpupgrade.h"

#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"
#include "core/transfer/tcpclient.h"
#include "core/transfer/tcpupload.h"

#include <chrono>

TcpUpgrade::TcpUpgrade(QObject *parent)
    : UpgradeThread(parent)
{
    addSlot();
}

TcpUpgrade::~TcpUpgrade()
{
    // A break, not only a stop of this device: a run left going would hand the
    // next device's session to a GUI thread that is waiting here for it to end.
    breakUpgrade();
}

void TcpUpgrade::addSlot()
{
    const int slot = int(deviceSlots.size());
    auto *upload = new TcpUpload(this);
    connect(upload, &TcpUpload::connectSig, this, [this, slot](int code) { handleCode(slot, code); });
    connect(upload, &TcpUpload::progressSig, this,
            [this, slot](float percent, const QString &text) { reportSlotProgress(slot, percent, text); });
    connect(upload, &TcpUpload::bytesSentSig, this,
            [this, slot](qint64 bytes) { reportSlotBytesSent(slot, bytes); });
    connect(upload, &TcpUpload::movedOnSig, this, [this, slot] { noteMove(slot, false); });
    connect(upload, &TcpUpload::bodySentSig, this, [this, slot] { noteMove(slot, true); });
    if (silenceLimitMs >= 0)
        upload->setSilenceLimit(silenceLimitMs);
    const std::lock_guard<std::mutex> lock(mutex);
    deviceSlots.emplace_back();
    deviceSlots.back().upload = upload;
}

void TcpUpgrade::prepareSlots(int count)
{
    while (int(deviceSlots.size()) < count)
        addSlot();
    for (Slot &slot : deviceSlots)
        slot.upload->connection()->setSendInterval(sendInterval());
}

void TcpUpgrade::setOutcomeLimit(int ms)
{
    outcomeLimitMs = ms;
}

void TcpUpgrade::setSilenceLimit(int ms)
{
    silenceLimitMs = ms;
    for (Slot &slot : deviceSlots)
        slot.upload->setSilenceLimit(ms);
}

bool TcpUpgrade::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip)
{
    return transmitFile(package, ip, 0);
}

bool TcpUpgrade::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip,
                              int slotIndex)
{
    return transmit(package, ip, slotIndex, jobState->userName(), jobState->password());
}

bool TcpUpgrade::transmitTarget(const RunTarget &target, int slot)
{
    if (target.userName.isEmpty())
        return transmitFile(target.package, target.address, slot);
    return transmit(target.package, target.address, slot, target.userName, target.password);
}

bool TcpUpgrade::transmit(const std::shared_ptr<const PackageImage> &package, const QString &ip,
                          int slotIndex, const QString &userName, const QString &password)
{
    if (slotIndex < 0 || slotIndex >= int(deviceSlots.size()))
        return false;
    const QString host = Ipv4Address::canonical(ip);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        Slot &slot = deviceSlots[size_t(slotIndex)];
        slot.deviceIp = ip;
        ++slot.currentDevice;
        // A break that came between the worker's last look and here ends the
        // device: the GUI thread now waits for this thread and would never run
        // the session. Tested under the lock breakTransmission() takes after
        // the break is flagged, so one of the two sides always sees the other.
        if (isBreakRequested()) {
            reportFailureReason(slotIndex, OutcomeReason::brokenOff());
            return false;
        }
        // A stop of the slot's previous device may still wait for the GUI
        // thread; it names that device and leaves this one's session alone.
        slot.result = 0;
        slot.failure = OutcomeReason();
        slot.movedAt = std::chrono::steady_clock::now();
        slot.bodySentAt.reset();
        if (!host.isEmpty())
            slot.pendingStart = SessionRequest {slot.currentDevice, host, package, userName, password};
    }
    if (host.isEmpty()) {
        qCWarning(lcTcp) << "not an IPv4 address, nothing sent:" << ip;
        reportFailureReason(slotIndex, OutcomeReason(OutcomeReason::Category::LocalError,
                                                     QStringLiteral("not an IPv4 address")));
        return false;
    }
    QMetaObject::invokeMethod(this, "startSessions", Qt::QueuedConnection);

    bool ok = false;
    bool timedOut = false;
    OutcomeReason reason;
    {
        std::unique_lock<std::mutex> lock(mutex);
        Slot &slot = deviceSlots[size_t(slotIndex)];
        OutcomeReason late;
        if (!waitForOutcome(lock, slot, &late)) {
            timedOut = true;
            slot.result = -1;
            slot.failure = late;
            pendingFailures.append(slot.deviceIp + tr(" Transmission failure，please check network!!"));
        }
        ok = slot.result > 0;
        reason = slot.failure;
    }
    if (timedOut) {
        qCWarning(lcTcp).noquote() << host << "gave no outcome:" << reason.text();
        QMetaObject::invokeMethod(this, "reportPendingFailures", Qt::QueuedConnection);
    }
    endDevice(slotIndex);
    if (!ok)
        reportFailureReason(slotIndex, reason.isEmpty() ? OutcomeReason::brokenOff() : reason);
    return ok;
}

bool TcpUpgrade::waitForOutcome(std::unique_lock<std::mutex> &lock, Slot &slot, OutcomeReason *reason)
{
    using std::chrono::milliseconds;
    const int outcomeMs = outcomeLimitMs.load();
    const int seamMs = silenceLimitMs.load();
    const int sessionSilenceMs = seamMs >= 0 ? seamMs : TcpUpload::SilenceLimitSecs * 1000;
    const milliseconds stillMs(sessionSilenceMs + SilenceGraceMs);
    const auto settled = [&slot] { return slot.result != 0; };
    const auto deadlineNow = [&] {
        return slot.bodySentAt ? *slot.bodySentAt + milliseconds(outcomeMs) : slot.movedAt + stillMs;
    };
    for (;;) {
        // Each move of the session or its last block sets a later deadline;
        // the wait ends at the deadline only when neither came meanwhile.
        const auto deadline = deadlineNow();
        if (outcomeSet.wait_until(lock, deadline, settled))
            return true;
        if (deadlineNow() > deadline)
            continue;
        if (slot.bodySentAt) {
            *reason = OutcomeReason(
                OutcomeReason::Category::NoFinish,
                QStringLiteral("none within %1 s after the last block").arg(outcomeMs / 1000.0));
        } else {
            *reason = OutcomeReason(OutcomeReason::Category::Silent,
                                    QStringLiteral("the session moved nothing on for %1 s")
                                        .arg(std::chrono::duration<double>(stillMs).count()));
        }
        return false;
    }
}

void TcpUpgrade::noteMove(int slotIndex, bool bodySent)
{
    const std::lock_guard<std::mutex> lock(mutex);
    Slot &slot = deviceSlots[size_t(slotIndex)];
    // A session the worker has moved on from says nothing about the next device.
    if (slot.sessionDevice != slot.currentDevice || slot.result != 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    slot.movedAt = now;
    if (bodySent)
        slot.bodySentAt = now;
}

void TcpUpgrade::endDevice(int slotIndex)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        requestStop(deviceSlots[size_t(slotIndex)]);
    }
    postStopSessions();
}

void TcpUpgrade::breakTransmission()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (Slot &slot : deviceSlots) {
            requestStop(slot);
            if (slot.result == 0) {
                slot.result = -1;
                slot.failure = OutcomeReason::brokenOff();
            }
        }
        outcomeSet.notify_all();
    }
    postStopSessions();
}

void TcpUpgrade::requestStop(Slot &slot)
{
    // A session not started yet never starts.
    slot.pendingStart.reset();
    slot.stopThrough = slot.currentDevice;
}

void TcpUpgrade::postStopSessions()
{
    if (QThread::currentThread() == thread())
        stopSessions();
    else
        QMetaObject::invokeMethod(this, "stopSessions", Qt::QueuedConnection);
}

void TcpUpgrade::startSessions()
{
    for (Slot &slot : deviceSlots) {
        std::optional<SessionRequest> request;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            request.swap(slot.pendingStart);
        }
        if (!request)
            continue;
        // The worker starts a device only once the one before has ended; a
        // stop for that one still on its way finds nothing left to stop.
        if (slot.sessionDevice != 0)
            slot.upload->stop();
        slot.sessionDevice = request->device;
        slot.upload->start(request->host, request->package, request->userName, request->password);
    }
}

void TcpUpgrade::stopSessions()
{
    for (Slot &slot : deviceSlots) {
        quint64 stopThrough = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopThrough = slot.stopThrough;
        }
        if (slot.sessionDevice == 0 || slot.sessionDevice > stopThrough)
            continue;
        slot.sessionDevice = 0;
        slot.upload->stop();
    }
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

void TcpUpgrade::connectSlot(int code)
{
    handleCode(0, code);
}

void TcpUpgrade::handleCode(int slot, int code)
{
    switch (code) {
    case TcpUpload::Finished:
        settle(slot, 1);
        break;
    case TcpUpload::Closed:
    case TcpUpload::Failed:
        settle(slot, -1, tr(" Transmission failure，please check network!!"));
        break;
    case TcpUpload::LoginRefused:
        settle(slot, -1, tr(" Username error，transmission failure!!"));
        break;
    case TcpUpload::ChipMismatch:
        settle(slot, -1, tr(" The type of chip failure，please change upgrade file!!"));
        break;
    default:
        break;
    }
}

void TcpUpgrade::settle(int slotIndex, int value, const QString &boxText)
{
    QString text;
    {
        // The address is taken with the outcome: once the outcome is set the
        // worker may go on and name the next device. A session the worker has
        // already given up on must not settle that next device.
        const std::lock_guard<std::mutex> lock(mutex);
        Slot &slot = deviceSlots[size_t(slotIndex)];
        if (slot.sessionDevice != slot.currentDevice || slot.result != 0)
            return;
        slot.result = value;
        if (value < 0)
            slot.failure = slot.upload->failureReason();
        outcomeSet.notify_all();
        if (!boxText.isEmpty())
            text = slot.deviceIp + boxText;
    }
    if (!text.isEmpty())
        emit failureSig(text);
}

#include "moc_tcpupgrade.cpp"
