#include "core/run/tftpupgrade.h"

#include "core/transfer/tftp.h"

#include <QThread>

TftpUpgrade::TftpUpgrade(QObject *parent)
    : UpgradeThread(parent)
    , tftp(new Tftp(this))
{
    addClient(tftp);
}

void TftpUpgrade::addClient(Tftp *client)
{
    const int slot = clients.size();
    clients.append(client);
    // The client of slot 0 lives on this object's thread. The others report
    // straight from their own threads: the record and the engine take their
    // own locks, and a queued call per block would cost more than the block.
    connect(
        client, &Tftp::progressSig, this,
        [this, slot](float percent, const QString &text) { reportSlotProgress(slot, percent, text); },
        slot == 0 ? Qt::AutoConnection : Qt::DirectConnection);
    connect(
        client, &Tftp::bytesSentSig, this, [this, slot](qint64 bytes) { reportSlotBytesSent(slot, bytes); },
        slot == 0 ? Qt::AutoConnection : Qt::DirectConnection);
    connect(
        client, &Tftp::negotiatedSig, this, [this, slot](const QString &text) { reportSlotNote(slot, text); },
        slot == 0 ? Qt::AutoConnection : Qt::DirectConnection);
    client->setAbortCheck([this] { return isBreakRequested(); });
}

// The client of slot 0 serves its socket on this object's thread, as a run of
// one device at a time always has. Each further client gets a thread of its
// own, so that devices side by side share no event loop and no core.
void TftpUpgrade::prepareSlots(int count)
{
    while (clients.size() < count) {
        // The search starts past the last client's port, so that each client
        // binds its own without trying every port below it again.
        const quint16 after = clients.constLast()->localPort();
        auto *client = new Tftp(nullptr, after != 0 ? quint16(after + 1) : Tftp::FirstLocalPort);
        auto *thread = new QThread(this);
        thread->setObjectName(QStringLiteral("TFTP slot %1").arg(clients.size()));
        client->moveToThread(thread);
        connect(thread, &QThread::finished, client, &QObject::deleteLater);
        clientThreads.append(thread);
        thread->start();
        addClient(client);
    }
    // Before the run starts: the options of every target without its own.
    const RunOptions run = runOptions();
    runBlockSize = run.tftpBlockSize;
    runWindowSize = run.tftpWindowSize;
}

TftpUpgrade::~TftpUpgrade()
{
    // The worker must be gone before the client it is blocked in.
    breakUpgrade();
    for (QThread *thread : qAsConst(clientThreads)) {
        thread->quit();
        thread->wait();
    }
}

bool TftpUpgrade::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip)
{
    // The client reads the typed text and refuses, with a reason, what is no address.
    return transmitFile(package, ip, 0);
}

bool TftpUpgrade::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip,
                               int slot)
{
    if (slot < 0 || slot >= clients.size())
        return false;
    OutcomeReason reason;
    if (clients.at(slot)->put(package, ip, DevicePort, putLimitSeconds, &reason))
        return true;
    reportFailureReason(slot, reason);
    return false;
}

bool TftpUpgrade::transmitTarget(const RunTarget &target, int slot)
{
    if (slot < 0 || slot >= clients.size())
        return false;
    // Each put reads the options when it starts; the slot's client serves one device at a time.
    const int blockSize = target.tftpBlockSize >= 0 ? target.tftpBlockSize : runBlockSize.load();
    const int windowSize = target.tftpWindowSize >= 0 ? target.tftpWindowSize : runWindowSize.load();
    clients.at(slot)->setOptions(TftpOptions::asked(blockSize, windowSize));
    return transmitFile(target.package, target.address, slot);
}

void TftpUpgrade::breakTransmission()
{
    for (Tftp *client : qAsConst(clients))
        client->cancel();
}

#include "moc_tftpupgrade.cpp"
