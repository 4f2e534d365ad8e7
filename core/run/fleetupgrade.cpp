/*
 * Routes each target of a mixed run to the TCP or TFTP worker for its device type. The constructor
 * creates only the workers asked for and has them report into this object; slots and options are
 * passed on before targets can use them, and a break goes to each existing worker.
 */
#include "core/run/fleetupgrade.h"

#include "core/logging/logging.h"
#include "core/run/tcpupgrade.h"
#include "core/run/tftpupgrade.h"

FleetUpgrade::FleetUpgrade(bool withTcp, bool withTftp, QObject *parent)
    : UpgradeThread(parent)
{
    if (withTcp) {
        tcp = new TcpUpgrade(this);
        tcp->reportInto(this);
        connect(tcp, &TcpUpgrade::failureSig, this, &FleetUpgrade::failureSig);
    }
    if (withTftp) {
        tftp = new TftpUpgrade(this);
        tftp->reportInto(this);
    }
}

FleetUpgrade::~FleetUpgrade()
{
    // Has to happen here: once the base destructor runs, a virtual call no longer reaches this
    // class's breakTransmission().
    breakUpgrade();
}

UpgradeThread *FleetUpgrade::workerFor(int devType) const
{
    if (devType == RunTarget::UpgradeSafely)
        return tcp;
    if (devType == RunTarget::IpPdu)
        return tftp;
    return nullptr;
}

bool FleetUpgrade::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip)
{
    return transmitFile(package, ip, 0);
}

bool FleetUpgrade::transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip,
                                int slot)
{
    RunTarget target;
    target.address = ip;
    target.package = package;
    target.devType = jobState->devType();
    return transmitTarget(target, slot);
}

bool FleetUpgrade::transmitTarget(const RunTarget &target, int slot)
{
    // Null for an unknown type and also for a known one whose worker was not created; both end as
    // a local error in the slot.
    UpgradeThread *worker = workerFor(target.devType);
    if (!worker) {
        qCWarning(lcWorker) << "No transfer for the type of" << target.address << "- nothing sent";
        reportFailureReason(slot, OutcomeReason(OutcomeReason::Category::LocalError,
                                                QStringLiteral("no transfer for the device's type")));
        return false;
    }
    return worker->transmitTarget(target, slot);
}

void FleetUpgrade::breakTransmission()
{
    if (tcp)
        tcp->breakTransmission();
    if (tftp)
        tftp->breakTransmission();
}

void FleetUpgrade::prepareSlots(int count)
{
    // The casts give both pointers the one type the list needs.
    for (UpgradeThread *worker : {static_cast<UpgradeThread *>(tcp), static_cast<UpgradeThread *>(tftp)}) {
        if (!worker)
            continue;
        // The workers are objects of their own, so the run's options and slot count must be handed
        // to each.
        worker->setRunOptions(runOptions());
        worker->prepareSlots(count);
    }
}

#include "moc_fleetupgrade.cpp"
