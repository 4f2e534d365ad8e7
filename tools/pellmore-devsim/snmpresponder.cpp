/*
 * Decodes an SNMP request with net-snmp, fills in the values of two fixed objects and encodes the
 * same PDU as the response. respond() checks in turn the message wrapper, the version, the
 * community and the PDU type, and gives up with a reason at the first that fails. answerGet() or
 * answerGetNext() then rewrites each variable in place before encode() makes the datagram. The
 * library's settings are global to the process, so prepareLibrary() makes them once, however many
 * responders are built.
 */
#include "snmpresponder.h"

#include "devsimlogging.h"

// net-snmp's headers come last, as they define macros that Qt's must not
// see, and its configuration first of them.
#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/library/snmp_impl.h> // snmp_comstr_parse()

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// SNMPv2-MIB sysDescr.0 and ENTITY-MIB entPhysicalSoftwareRev.1, in the order GET-NEXT walks them.
const oid SysDescr[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
// Must stay greater than SysDescr in OID order, as answerGetNext() tests the two in this sequence.
// The seventh number decides it: 47 against 1.
const oid SoftwareRev[] = {1, 3, 6, 1, 2, 1, 47, 1, 1, 1, 1, 10, 1};
// Lengths are counted in sub-identifiers, as the library wants them, not in bytes: 9 here and 13
// below.
constexpr size_t SysDescrLength = sizeof SysDescr / sizeof(oid);
constexpr size_t SoftwareRevLength = sizeof SoftwareRev / sizeof(oid);

struct PduDeleter
{
    // Frees the variables and the community along with the PDU, so whatever is hung on it must
    // come from malloc() or the library.
    void operator()(netsnmp_pdu *pdu) const { snmp_free_pdu(pdu); }
};
using Pdu = std::unique_ptr<netsnmp_pdu, PduDeleter>;

int libraryMessage(int, int, void *, void *clientMessage)
{
    const auto *message = static_cast<const snmp_log_message *>(clientMessage);
    if (message && message->msg)
        qCDebug(lcDevsim) << "net-snmp:" << QByteArray(message->msg).trimmed();
    return SNMPERR_SUCCESS;
}

// The library is used for its encoder and decoder only: init_snmp(), which
// reads snmp.conf and the persistent files, is never called. With a log
// handler of its own the library prints nothing to stderr.
void prepareLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Registered before the log handler is switched on, so that a message raised in between
        // has somewhere to go.
        snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, libraryMessage, nullptr);
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
        // Front to back: the message starts at the start of the buffer.
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_REVERSE_ENCODE, 0);
    });
}

bool sameOid(const netsnmp_variable_list *variable, const oid *name, size_t length)
{
    return snmp_oid_compare(variable->name, variable->name_length, name, length) == 0;
}

void setText(netsnmp_variable_list *variable, const QByteArray &text)
{
    // The library copies the text into the variable, so the array need not outlive the call.
    snmp_set_var_typed_value(variable, ASN_OCTET_STR, text.constData(), size_t(text.size()));
}

// An unknown object gets an exception as its value, not an error for the whole response, so the
// other variables of the same request are still answered.
void answerGet(netsnmp_variable_list *variable, const QByteArray &description, const QByteArray &version)
{
    if (sameOid(variable, SysDescr, SysDescrLength))
        setText(variable, description);
    else if (sameOid(variable, SoftwareRev, SoftwareRevLength))
        setText(variable, version);
    else
        snmp_set_var_typed_value(variable, SNMP_NOSUCHOBJECT, nullptr, 0);
}

void answerGetNext(netsnmp_variable_list *variable, const QByteArray &description, const QByteArray &version)
{
    // The comparison is strict, so asking with sysDescr.0 itself moves on to the next object. A
    // walk from 1.3.6.1.2.1 yields sysDescr.0, then entPhysicalSoftwareRev.1, then the end of the
    // view. Each hit also replaces the variable's name, since the manager continues from the name
    // it receives.
    if (snmp_oid_compare(variable->name, variable->name_length, SysDescr, SysDescrLength) < 0) {
        snmp_set_var_objid(variable, SysDescr, SysDescrLength);
        setText(variable, description);
    } else if (snmp_oid_compare(variable->name, variable->name_length, SoftwareRev, SoftwareRevLength) < 0) {
        snmp_set_var_objid(variable, SoftwareRev, SoftwareRevLength);
        setText(variable, version);
    } else {
        snmp_set_var_typed_value(variable, SNMP_ENDOFMIBVIEW, nullptr, 0);
    }
}

// Empty when the PDU does not encode, or not within MaxDatagram.
QByteArray encode(netsnmp_pdu *pdu)
{
    QByteArray buffer(SnmpResponder::MaxDatagram, Qt::Uninitialized);
    auto *packet = reinterpret_cast<u_char *>(buffer.data());
    size_t length = size_t(buffer.size());
    size_t offset = 0;
    // A blank session is enough for encoding: it gives only the version, and the community is
    // taken from the PDU, where respond() puts it.
    netsnmp_session session;
    std::memset(&session, 0, sizeof session);
    session.version = pdu->version;
    // `length` goes in as the room in the buffer and comes out as the size of the message.
    if (snmp_build(&packet, &length, &offset, &session, pdu) != 0)
        return QByteArray();
    // Encoded front to back, `length` is what was written.
    buffer.truncate(int(length));
    return buffer;
}

} // namespace

SnmpResponder::SnmpResponder(const QByteArray &community)
    : community(community)
{
    prepareLibrary();
}

QString SnmpResponder::description(const QString &firmwareVersion)
{
    return QStringLiteral("Pellmore simulated PDU, firmware %1").arg(firmwareVersion);
}

QByteArray SnmpResponder::respond(const QByteArray &request, const QString &firmwareVersion, QString *why)
{
    // The library reads through non-const pointers.
    message = request;
    size_t length = size_t(message.size());
    u_char communityText[MaxCommunityLength + 1];
    // Goes in as the room in communityText and comes out as the length received.
    size_t communityLength = MaxCommunityLength;
    long version = -1;
    u_char *rest = snmp_comstr_parse(reinterpret_cast<u_char *>(message.data()), &length, communityText,
                                     &communityLength, &version);
    if (!rest) {
        *why = QStringLiteral("not a community-based SNMP message");
        return QByteArray();
    }
    // The field is not the version's name: v1 is sent as 0 and v2c as 1.
    if (version != SNMP_VERSION_2c) {
        *why = QStringLiteral("SNMP message of version field %1, only v2c is served").arg(version);
        return QByteArray();
    }
    if (QByteArray(reinterpret_cast<const char *>(communityText), int(communityLength)) != community) {
        *why = QStringLiteral("wrong community");
        return QByteArray();
    }
    // Zeroed, so that after a failed parse the deleter finds null in the fields that were not
    // reached.
    Pdu pdu(static_cast<netsnmp_pdu *>(std::calloc(1, sizeof(netsnmp_pdu))));
    if (!pdu) {
        *why = QStringLiteral("out of memory");
        return QByteArray();
    }
    pdu->version = version;
    if (snmp_pdu_parse(pdu.get(), rest, &length) != 0) {
        *why = QStringLiteral("the PDU does not decode");
        return QByteArray();
    }
    // GETBULK, for one, ends here and is reported as type 0xa5.
    if (pdu->command != SNMP_MSG_GET && pdu->command != SNMP_MSG_GETNEXT) {
        *why = QStringLiteral("PDU type 0x%1 is not served").arg(pdu->command, 2, 16, QLatin1Char('0'));
        return QByteArray();
    }

    const QByteArray descriptionText = description(firmwareVersion).toUtf8();
    const QByteArray versionText = firmwareVersion.toUtf8();
    for (netsnmp_variable_list *variable = pdu->variables; variable; variable = variable->next_variable) {
        if (pdu->command == SNMP_MSG_GET)
            answerGet(variable, descriptionText, versionText);
        else
            answerGetNext(variable, descriptionText, versionText);
    }
    // The decoded request becomes the response, which keeps the request ID and the order of the
    // variables, by which the manager matches the two.
    pdu->command = SNMP_MSG_RESPONSE;
    pdu->flags &= ~UCD_MSG_FLAG_EXPECT_RESPONSE;
    pdu->errstat = SNMP_ERR_NOERROR;
    pdu->errindex = 0;
    // malloc(0) may return null, which would look like running out of memory, so at least one byte
    // is asked for.
    pdu->community = static_cast<u_char *>(std::malloc(communityLength ? communityLength : 1));
    if (!pdu->community) {
        *why = QStringLiteral("out of memory");
        return QByteArray();
    }
    std::memcpy(pdu->community, communityText, communityLength);
    pdu->community_len = communityLength;

    QByteArray encoded = encode(pdu.get());
    if (encoded.isEmpty()) {
        // RFC 3416: a response too big for a message goes as tooBig, without variables.
        snmp_free_varbind(pdu->variables);
        // Cleared because the deleter frees this list again otherwise. The second try keeps the
        // request ID and the community, so the manager can still match the tooBig answer to its
        // request.
        pdu->variables = nullptr;
        pdu->errstat = SNMP_ERR_TOOBIG;
        encoded = encode(pdu.get());
        if (encoded.isEmpty())
            *why = QStringLiteral("the response does not encode");
    }
    return encoded;
}
