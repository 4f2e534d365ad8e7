/*
 * Leases are kept in one process-wide table, guarded by one mutex, with a count of holders per
 * engine ID and user name. An acquire creates, joins or waits for an entry; the release that
 * brings the count to zero erases it, removes the net-snmp user and wakes the waiters. The lease
 * lock is taken before the library lock, so a caller already holding the library lock must not
 * call release or discard.
 */
#include "core/transfer/snmpuserleases.h"

#include "core/transfer/netsnmplibrary.h"

// net-snmp's headers come last: their macros are not for Qt's headers.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

SnmpUserLeases &SnmpUserLeases::instance()
{
    static SnmpUserLeases leases;
    return leases;
}

SnmpUserLeases::Result SnmpUserLeases::acquire(const QByteArray &engineId, const QByteArray &user,
                                               const QByteArray &keys, Clock::time_point deadline,
                                               const std::function<bool()> &makeUser)
{
    std::unique_lock<std::mutex> hold(lock);
    const QByteArray name = leaseName(engineId, user);
    // A read joins a lease of its keys only while no read with other keys
    // waits: a stream of joiners would otherwise keep that one out.
    const auto othersWait = [&] {
        const QHash<QByteArray, int> waiting = waiters.value(name);
        for (auto it = waiting.cbegin(); it != waiting.cend(); ++it)
            if (it.key() != keys && it.value() > 0)
                return true;
        return false;
    };
    const auto mayGo = [&] {
        const auto found = leases.constFind(name);
        return found == leases.constEnd() || (found->keys == keys && !othersWait());
    };
    bool free = mayGo();
    if (!free) {
        ++waiters[name][keys];
        // Waiting gives up the mutex, so releases can go on. The condition is tested once more at
        // the deadline, so a lease freed just then still counts.
        free = released.wait_until(hold, deadline, mayGo);
        if (--waiters[name][keys] == 0) {
            waiters[name].remove(keys);
            if (waiters[name].isEmpty())
                waiters.remove(name);
        }
        // Joiners held back for this read may go now.
        released.notify_all();
    }
    if (!free)
        return Result::TimedOut;
    if (!leases.contains(name)) {
        // Nothing is inserted before this succeeds, so a refusal leaves no lease to release.
        if (!makeUser())
            return Result::Refused;
        leases.insert(name, Lease {keys, 0});
    }
    ++leases[name].holders;
    return Result::Held;
}

void SnmpUserLeases::release(const QByteArray &engineId, const QByteArray &user)
{
    std::lock_guard<std::mutex> hold(lock);
    const auto found = leases.find(leaseName(engineId, user));
    // With two holders, the first release leaves 1 and returns; the second reaches 0 and goes on.
    if (found == leases.end() || --found->holders > 0)
        return;
    // The lease lock stays held until the user is gone, so no new first holder can make its user
    // in between.
    leases.erase(found);
    {
        std::lock_guard<std::mutex> library(NetSnmpLibrary::lock());
        removeUser(engineId, user);
    }
    released.notify_all();
}

void SnmpUserLeases::discard(const QByteArray &engineId, const QByteArray &user)
{
    std::lock_guard<std::mutex> hold(lock);
    if (leases.contains(leaseName(engineId, user)))
        return;
    std::lock_guard<std::mutex> library(NetSnmpLibrary::lock());
    removeUser(engineId, user);
}

void SnmpUserLeases::removeUser(const QByteArray &engineId, const QByteArray &user)
{
    // An empty name would find the library's own nameless user.
    if (user.isEmpty())
        return;
    usmUser *made = usm_get_user(reinterpret_cast<const u_char *>(engineId.constData()),
                                 size_t(engineId.size()), user.constData());
    if (!made)
        return;
    // Unlinked first, as freeing alone would leave the list pointing at dead memory.
    usm_remove_user(made);
    usm_free_user(made);
}

QByteArray SnmpUserLeases::leaseName(const QByteArray &engineId, const QByteArray &user)
{
    // Hex holds no space, so the first space ends the engine ID: bytes 80 00 with user "a b" give
    // "8000 a b".
    return engineId.toHex() + ' ' + user;
}
