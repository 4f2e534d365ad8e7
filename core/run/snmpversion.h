#pragma once

#include "core/run/runtarget.h"
#include "core/run/versionreading.h"

// Reads a target's firmware version over SNMP with its own profile and OID:
// the run engine's way to ask a device which version it runs.
class SnmpVersion
{
public:
    static VersionReading read(const RunTarget &target);
};
