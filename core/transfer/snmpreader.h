#pragma once

#include "core/transfer/snmpprofile.h"

#include <QString>

// Reads one text value (a firmware version, for example) from a device with
// one SNMP GET, through Debian's net-snmp library. No object: each read opens
// a session of its own (the single-session API) and closes it before it
// returns, so reads on many threads share no session. net-snmp itself is
// not built reentrant and keeps process-wide state (the USM user list, the
// engine times, its statistics): every call into it holds one lock, and only
// the waits for a datagram run without it, so reads of many devices overlap.
// The library reads and writes no configuration or persistent file, loads no
// MIB, and logs to lcSnmp at debug level only.
class SnmpReader
{
public:
    // The longest value kept; a longer one is cut.
    static constexpr int MaxValueChars = 256;
    struct Reply
    {
        enum class Status { Ok, NoReply, AuthFailure, NoSuchObject, NotText, Error };
        Status status = Status::Error;
        QString value; // Ok: the text value, printable (control characters escaped), at most MaxValueChars
        QString error; // otherwise: a clear, short text for an operator, e.g.
                       // "no SNMP reply from 10.0.0.5 within 2 tries of 1 s (wrong community, or no agent)"
                       // "SNMP authentication failed (wrong v3 user or key)"; never a secret
        bool ok() const { return status == Status::Ok; }
    };
    // An OID must be numeric: "1.3.6.1.2.1.1.1.0" (a leading dot allowed); false with a reason.
    static bool isNumericOid(const QString &oid, QString *error = nullptr);
    // One SNMP GET of oid from address:profile.port. Blocks at most about
    // (profile.retries + 1) * profile.timeoutMs. Any thread; many threads may call it at once.
    static Reply readText(const QString &address, const QString &oid, const SnmpProfile &profile);
};
