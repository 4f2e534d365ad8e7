#pragma once

#include "core/run/upgradethread.h"

class TcpUpgrade;
class TftpUpgrade;

// The worker of a run whose devices differ in type, package or login: one run
// engine takes every target and hands it to the transfer of its type, so that
// "UPGRADE SAFELY" and "IP-PDU/MPDU" devices go side by side within atOnce.
// The transfers are those of the single-type workers, reporting into this
// run.
class FleetUpgrade final : public UpgradeThread
{
    Q_OBJECT

public:
    // A transfer for each type the run holds.
    FleetUpgrade(bool withTcp, bool withTftp, QObject *parent = nullptr);
    ~FleetUpgrade() override;

    // A target without a type of its own is of the job's type.
    bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip) override;
    bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip,
                      int slot) override;
    bool transmitTarget(const RunTarget &target, int slot) override;
    void breakTransmission() override;

signals:
    // The TCP transfer's failure texts, as TcpUpgrade::failureSig.
    void failureSig(const QString &text);

protected:
    void prepareSlots(int count) override;

private:
    UpgradeThread *workerFor(int devType) const;

    TcpUpgrade *tcp = nullptr;
    TftpUpgrade *tftp = nullptr;
};
