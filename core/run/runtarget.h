#pragma once

#include <QString>

#include <memory>

class PackageImage;
struct SnmpProfile;

// One device of a run and everything its transfer needs: the package copy
// checked for it, its type and login, and the group it belongs to (a rack's
// feed pair, say), whose devices the run keeps apart.
struct RunTarget
{
    // The job record's numbers for the device types.
    static constexpr int IpPdu = 0; // "IP-PDU/MPDU", TFTP
    static constexpr int UpgradeSafely = 1; // "UPGRADE SAFELY", TCP

    QString address; // as typed
    int devType = -1; // -1: the worker's own type
    std::shared_ptr<const PackageImage> package;
    QString userName; // empty: the job's login
    QString password;
    QString group; // empty: in no group
    // The TFTP options of this device's write request; -1: the run's.
    int tftpBlockSize = -1;
    int tftpWindowSize = -1;
    // Whether the device is watched until it is back from its reboot; -1: the run's.
    int verify = -1;
    // The firmware version, read over SNMP before and after the transfer: the
    // numeric OID of a text value, the text the version must contain (empty:
    // read, not judged) and how to ask. No OID or no profile: not read.
    QString versionOid;
    QString expectVersion;
    std::shared_ptr<const SnmpProfile> snmp;

    bool readsVersion() const { return !versionOid.isEmpty() && snmp != nullptr; }

    // "upgrade-safely", "ip-pdu"; empty for any other number.
    static QString typeName(int devType);
    // The number of a type's name, -1 for an unknown name.
    static int typeOf(const QString &name);
};
