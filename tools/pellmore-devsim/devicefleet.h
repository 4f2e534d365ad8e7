#pragma once

#include "rebootplan.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class UnreachableRoutes;

// What the simulated devices are beyond their protocols: the firmware version
// each one reports, and whether it is present or away. After a successful
// upgrade a device behaves as the RebootPlan says: it goes away (its address
// made unreachable by UnreachableRoutes), comes back later on its new version,
// and prints one line for each, "ADDRESS away" and "ADDRESS back version V".
// Lives on the main thread, with the simulators that ask it.
class DeviceFleet final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceFleet)

public:
    static constexpr char DefaultVersion[] = "1.0";
    static constexpr char DefaultNewVersion[] = "2.0";

    DeviceFleet(const RebootPlan &plan, UnreachableRoutes *routes, QObject *parent = nullptr);

    // The version every device reports at start, and after a successful upgrade.
    void setVersions(const QString &atStart, const QString &afterUpgrade);
    void addDevice(quint32 address);
    QList<quint32> addresses() const { return devices.keys(); }

    // Blocking: puts away the devices that are away from the start. False with the reason.
    bool start(QString *error);

    // Unknown addresses are neither present nor have a version.
    bool isPresent(quint32 address) const;
    QString version(quint32 address) const;

    // The device has taken a whole image and said so (FINISH, the last ACK).
    void upgraded(quint32 address);

signals:
    // Before a device goes away (false), and once it is back (true): the
    // simulators stop and resume serving its address.
    void presenceChanged(quint32 address, bool present);

private:
    enum class State { Present, Leaving, GoingAway, Away, Returning };
    struct Device
    {
        State state = State::Present;
        QString version;
        // What the device reports once it is back.
        QString versionAfterRestart;
        // How long it stays away once its route is in place; negative: for good.
        int awayForMs = -1;
        RebootPlan::Behaviour behaviour;
    };

    void goAway(quint32 address);
    void routeChanged(quint32 address, bool unreachable, bool ok);
    void comeBack(quint32 address);

    RebootPlan plan;
    UnreachableRoutes *routes;
    QString startVersion = QString::fromLatin1(DefaultVersion);
    QString newVersion = QString::fromLatin1(DefaultNewVersion);
    QHash<quint32, Device> devices;
};
