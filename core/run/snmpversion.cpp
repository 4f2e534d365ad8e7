/*
 * Makes one SNMP query and turns its reply into a version reading that keeps a silent device apart
 * from a refusal.
 */
#include "core/run/snmpversion.h"

#include "core/transfer/snmpprofile.h"
#include "core/transfer/snmpreader.h"

VersionReading SnmpVersion::read(const RunTarget &target)
{
    VersionReading reading;
    // Must come first: it guarantees the profile pointer dereferenced in the query below is not
    // null.
    if (!target.readsVersion()) {
        reading.status = VersionReading::Status::Refused;
        reading.error = QStringLiteral("no OID or SNMP settings to read the version with");
        return reading;
    }
    const SnmpReader::Reply reply = SnmpReader::readText(target.address, target.versionOid, *target.snmp);
    switch (reply.status) {
    case SnmpReader::Reply::Status::Ok:
        reading.status = VersionReading::Status::Read;
        // The text is passed on as read; expectVersion is not compared here.
        reading.text = reply.value;
        return reading;
    case SnmpReader::Reply::Status::NoReply:
        // A device still starting its agent, or a wrong community, which
        // agents do not answer: asked again until the time is up.
        reading.status = VersionReading::Status::NoAnswer;
        break;
    case SnmpReader::Reply::Status::AuthFailure:
    case SnmpReader::Reply::Status::NoSuchObject:
    case SnmpReader::Reply::Status::NotText:
    case SnmpReader::Reply::Status::Error:
        // These four share one status, so only the error text tells them apart.
        reading.status = VersionReading::Status::Refused;
        break;
    }
    // Reached only without a version, as the Ok case has already returned.
    reading.error = reply.error;
    return reading;
}
