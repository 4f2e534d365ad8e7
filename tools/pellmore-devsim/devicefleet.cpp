/*
 * Takes each simulated device through its restart and announces when serving its address must stop
 * or resume. upgraded() begins the round, timers lead on to goAway() and comeBack(), and
 * routeChanged() completes the two steps that wait for UnreachableRoutes. The methods share the
 * devices hash, and each timer carries only an address and looks its device up again. Devices are
 * added before start(), which puts away those that begin absent.
 */
#include "devicefleet.h"

#include "devsimlog.h"
#include "devsimlogging.h"
#include "unreachableroutes.h"

#include "core/addresses/ipv4address.h"

#include <QTimer>

DeviceFleet::DeviceFleet(const RebootPlan &plan, UnreachableRoutes *routes, QObject *parent)
    : QObject(parent)
    , plan(plan)
    , routes(routes)
{
    connect(routes, &UnreachableRoutes::changed, this, &DeviceFleet::routeChanged);
}

void DeviceFleet::setVersions(const QString &atStart, const QString &afterUpgrade)
{
    startVersion = atStart;
    newVersion = afterUpgrade;
    // Devices added earlier take the new start version here and later ones take it in addDevice(),
    // so the two calls may come in either order.
    for (Device &device : devices)
        device.version = startVersion;
}

void DeviceFleet::addDevice(quint32 address)
{
    // An address added twice keeps its first entry, with its state and version.
    if (devices.contains(address))
        return;
    Device device;
    device.version = startVersion;
    device.behaviour = plan.behaviourOf(address);
    devices.insert(address, device);
}

bool DeviceFleet::start(QString *error)
{
    QList<quint32> away;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (it->behaviour.startAwayMs > 0)
            away.append(it.key());
    }
    if (away.isEmpty())
        return true;
    // The state is Away before the routes are asked for, so routeChanged(), which looks for
    // GoingAway, cannot report these devices a second time.
    for (const quint32 address : qAsConst(away)) {
        Device &device = devices[address];
        device.state = State::Away;
        device.versionAfterRestart = device.version;
        emit presenceChanged(address, false);
    }
    if (!routes->makeUnreachableNow(away, error))
        return false;
    // Only once every route is in place do the lines appear and the startAwayMs timers begin.
    for (const quint32 address : qAsConst(away)) {
        DevsimLog::print(QStringLiteral("%1 away").arg(Ipv4Address::fromValue(address)));
        QTimer::singleShot(devices.value(address).behaviour.startAwayMs, Qt::PreciseTimer, this,
                           [this, address] { comeBack(address); });
    }
    return true;
}

bool DeviceFleet::isPresent(quint32 address) const
{
    const auto it = devices.constFind(address);
    // A Leaving device has taken its image but still runs until goAway().
    return it != devices.cend() && (it->state == State::Present || it->state == State::Leaving);
}

QString DeviceFleet::version(quint32 address) const
{
    return devices.value(address).version;
}

void DeviceFleet::upgraded(quint32 address)
{
    const auto it = devices.find(address);
    // An upgrade that ends while a restart is already under way is ignored, so a device never has
    // two restarts running at once.
    if (it == devices.end() || it->state != State::Present)
        return;
    const QString next = it->behaviour.keepsOldVersion ? it->version : newVersion;
    if (!it->behaviour.reboots) {
        it->version = next;
        return;
    }
    // Until it goes, the device still runs, and reports, the image it had.
    it->state = State::Leaving;
    it->versionAfterRestart = next;
    it->awayForMs = it->behaviour.comesBack ? it->behaviour.awayForMs : -1;
    QTimer::singleShot(it->behaviour.awayAfterMs, Qt::PreciseTimer, this,
                       [this, address] { goAway(address); });
}

void DeviceFleet::goAway(quint32 address)
{
    Device &device = devices[address];
    // Set before the route is requested, because routeChanged() completes the departure only from
    // GoingAway.
    device.state = State::GoingAway;
    emit presenceChanged(address, false);
    routes->makeUnreachable(address);
}

void DeviceFleet::routeChanged(quint32 address, bool unreachable, bool ok)
{
    const auto it = devices.find(address);
    if (it == devices.end())
        return;
    const QString device = Ipv4Address::fromValue(address);
    // A failed change is only reported: the state still moves on below, so the round continues and
    // the simulators resume serving.
    if (!ok) {
        qCWarning(lcDevsim).noquote() << device
                                      << (unreachable ? "could not be made unreachable: it still answers ping"
                                                      : "could not be made reachable again");
    }
    if (unreachable && it->state == State::GoingAway) {
        it->state = State::Away;
        DevsimLog::print(QStringLiteral("%1 away").arg(device));
        if (it->awayForMs >= 0)
            QTimer::singleShot(it->awayForMs, Qt::PreciseTimer, this, [this, address] { comeBack(address); });
    } else if (!unreachable && it->state == State::Returning) {
        it->state = State::Present;
        it->version = it->versionAfterRestart;
        // Serving resumes only now: the address cannot be bound while it is unreachable.
        emit presenceChanged(address, true);
        DevsimLog::print(QStringLiteral("%1 back version %2").arg(device, it->version));
    }
}

void DeviceFleet::comeBack(quint32 address)
{
    Device &device = devices[address];
    if (device.state != State::Away)
        return;
    device.state = State::Returning;
    routes->makeReachable(address);
}
