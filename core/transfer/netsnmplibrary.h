#pragma once

#include <mutex>

// Debian's net-snmp library as the SNMP reader uses it. The library keeps
// process-wide state (its sessions' request IDs, the USM user list, the
// engine times, its statistics) and is built without NETSNMP_REENTRANT, so it
// is started once and every call into it holds lock(). Started, it reads and
// writes no configuration or persistent file of the user or the machine
// (~/.snmp, /etc/snmp, /var/lib/snmp), loads no MIB, leaves its TLS
// certificate store empty, and logs to lcSnmp at debug level, never to
// stderr. Any thread.
class NetSnmpLibrary
{
public:
    // Starts the library on the first call; later calls return at once.
    static void start();
    // Held for every call into net-snmp, and while nothing else is waited for.
    static std::mutex &lock();
};
