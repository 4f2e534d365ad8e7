#include "transfer/tftpupgrade.h"

#include "app/logging.h"
#include "targets/ipv4address.h"
#include "transfer/tftp.h"

TftpUpgrade::TftpUpgrade(QObject *parent)
    : UpgradeThread(parent)
    , tftp(new Tftp(this))
{
    connect(tftp, &Tftp::progressSig, this, &UpgradeThread::subProgressSlot);
    tftp->setAbortCheck([this] { return isBreakRequested(); });
}

TftpUpgrade::~TftpUpgrade()
{
    // The worker must be gone before the client it is blocked in.
    breakUpgrade();
}

bool TftpUpgrade::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip)
{
    const QString address = Ipv4Address::canonical(ip);
    if (address.isEmpty()) {
        qCWarning(lcTftp) << "Not an IPv4 address, nothing sent:" << ip;
        return false;
    }
    return tftp->put(package, address, DevicePort, putLimitSeconds);
}

void TftpUpgrade::breakTransmission()
{
    tftp->cancel();
}
