#pragma once

#include <QByteArray>
#include <QString>

// The answers of one simulated device's SNMP v2c agent, and the one place its
// datagrams are read: Debian's net-snmp library decodes each request and
// encodes each response. GET and GET-NEXT are answered for two objects,
// sysDescr.0 ("Pellmore simulated PDU, firmware <version>") and ENTITY-MIB's
// entPhysicalSoftwareRev.1 ("<version>"); any other object is noSuchObject
// (GET) or the end of the MIB view (GET-NEXT). As snmpd does, a wrong
// community, another SNMP version or PDU type, or a datagram that does not
// decode gets no answer at all. The library reads and writes no file here and
// prints nothing: its messages go to the debug level of pellmore.devsim. One
// thread at a time.
class SnmpResponder
{
public:
    // A response that would not fit in one datagram is replaced by tooBig.
    static constexpr int MaxDatagram = 65507;
    // The longest community it can be given; a request with a longer one is no request for it.
    static constexpr int MaxCommunityLength = 255;

    explicit SnmpResponder(const QByteArray &community);

    // The response to send back, or an empty array, with why, when the request gets none.
    QByteArray respond(const QByteArray &request, const QString &firmwareVersion, QString *why);

    static QString description(const QString &firmwareVersion);

private:
    QByteArray community;
    QByteArray message; // the request, where the library may read it
};
