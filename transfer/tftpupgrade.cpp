#include "transfer/tftpupgrade.h"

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
    // The client reads the typed text and refuses, with a reason, what is no address.
    return tftp->put(package, ip, DevicePort, putLimitSeconds);
}

void TftpUpgrade::breakTransmission()
{
    tftp->cancel();
}
