#pragma once

#include "core/run/upgradethread.h"

#include <QVector>

#include <atomic>

class QThread;
class Tftp;

// The worker for "IP-PDU/MPDU" devices: each device gets the package file
// unchanged, by one TFTP write request under the file's bare name.
class TftpUpgrade : public UpgradeThread
{
    Q_OBJECT

public:
    static constexpr quint16 DevicePort = 69;
    // How long a put may go without a block acknowledged; a put that
    // advances goes on however long it takes.
    static constexpr int PutLimitSeconds = 60;

    explicit TftpUpgrade(QObject *parent = nullptr);
    ~TftpUpgrade() override;

    bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip) override;
    bool transmitFile(const std::shared_ptr<const PackageImage> &package, const QString &ip,
                      int slot) override;
    // A target with TFTP options of its own asks for them, any other for the run's.
    bool transmitTarget(const RunTarget &target, int slot) override;
    void breakTransmission() override;

    // Test seam: the silence limit of one device's put.
    void setPutLimit(int seconds) { putLimitSeconds = seconds; }

protected:
    void prepareSlots(int count) override;

    // The client of slot 0; each further slot has one of its own, on its own port.
    Tftp *tftp;

private:
    void addClient(Tftp *client);

    QVector<Tftp *> clients;
    QVector<QThread *> clientThreads;
    std::atomic<int> putLimitSeconds {PutLimitSeconds};
    // The run's TFTP options, for the targets without their own.
    std::atomic<int> runBlockSize {0};
    std::atomic<int> runWindowSize {0};
};
