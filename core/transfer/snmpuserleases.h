#pragma once

#include <QByteArray>
#include <QHash>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// net-snmp holds one USM user per engine ID and user name for the whole
// process, with the keys of the session that made it; a later session of the
// same name at the same engine goes out under those keys, whatever its own.
// The library makes that user by itself when an agent's engine ID comes back.
// So a v3 read holds a lease on engine ID and user name from then until its
// end: the first holder makes the user anew from its own keys, reads with the
// same keys share the lease, a read with other keys waits until the last
// holder is done (no read joins while it waits), and the last holder removes
// the user, keys and all.
// Any thread.
class SnmpUserLeases
{
public:
    enum class Result { Held, TimedOut, Refused };
    using Clock = std::chrono::steady_clock;

    static SnmpUserLeases &instance();

    // keys: a digest that tells the holders' keys apart. makeUser runs for
    // the first holder only, with the lease lock held, so that no holder
    // sends before the user has its keys; false refuses the lease.
    Result acquire(const QByteArray &engineId, const QByteArray &user, const QByteArray &keys,
                   Clock::time_point deadline, const std::function<bool()> &makeUser);
    void release(const QByteArray &engineId, const QByteArray &user);
    // For a read that learnt the engine ID but took no lease: the user the
    // library made for it goes, unless a lease holds it.
    void discard(const QByteArray &engineId, const QByteArray &user);

    // Takes the user out of net-snmp's list. NetSnmpLibrary::lock() held.
    static void removeUser(const QByteArray &engineId, const QByteArray &user);

private:
    struct Lease
    {
        QByteArray keys;
        int holders = 0;
    };
    static QByteArray leaseName(const QByteArray &engineId, const QByteArray &user);

    std::mutex lock;
    std::condition_variable released;
    QHash<QByteArray, Lease> leases;
    // By lease name: how many reads wait, by the digest of their keys.
    QHash<QByteArray, QHash<QByteArray, int>> waiters;
};
