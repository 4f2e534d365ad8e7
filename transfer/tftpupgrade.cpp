#include "transfer/tftpupgrade.h"

#include "transfer/tftp.h"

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
    connect(client, &Tftp::progressSig, this,
            [this, slot](float percent, const QString &text) { reportSlotProgress(slot, percent, text); });
    client->setAbortCheck([this] { return isBreakRequested(); });
}

void TftpUpgrade::prepareSlots(int count)
{
    while (clients.size() < count) {
        // The search starts past the last client's port, so that each client
        // binds its own without trying every port below it again.
        const quint16 after = clients.constLast()->localPort();
        addClient(new Tftp(this, after != 0 ? quint16(after + 1) : Tftp::FirstLocalPort));
    }
}

TftpUpgrade::~TftpUpgrade()
{
    // The worker must be gone before the client it is blocked in.
    breakUpgrade();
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
    return clients.at(slot)->put(package, ip, DevicePort, putLimitSeconds);
}

void TftpUpgrade::breakTransmission()
{
    for (Tftp *client : qAsConst(clients))
        client->cancel();
}
