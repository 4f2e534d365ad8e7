/*
 * Sends one prebuilt SNMP GET to many addresses from a single UDP socket and matches the replies
 * by sender address. getText has request encode the datagram once, then loops until everything is
 * answered or the time is up: overdue addresses return to the queue, free places in flight are
 * filled, and textOf decodes what has arrived. An address sits either in the queue or among those
 * sent until a usable answer takes it out.
 */
#include "snmpprobe.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QUdpSocket>

#include <net-snmp/net-snmp-config.h>

#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/library/snmp_impl.h>

#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr quint16 SnmpPort = 161;
constexpr int MaxDatagram = 65507;

} // namespace

// Addresses must be distinct and written as QHostAddress::toString() writes them, since answers
// are counted and looked up by that text. A repeated one would keep the loop running until the
// deadline.
QHash<QString, QString> SnmpProbe::getText(const QStringList &addresses, const QByteArray &community,
                                           const QString &numericOid, int timeoutMs)
{
    QHash<QString, QString> answers;
    const QByteArray datagram = request(community, numericOid);
    QUdpSocket socket;
    if (datagram.isEmpty() || !socket.bind(QHostAddress(QHostAddress::LocalHost)))
        return answers;
    std::deque<QString> waiting(addresses.cbegin(), addresses.cend());
    QHash<QString, QElapsedTimer> sent;
    QByteArray buffer(MaxDatagram, Qt::Uninitialized);
    const QDeadlineTimer deadline(timeoutMs);
    while (answers.size() < addresses.size() && !deadline.hasExpired()) {
        for (auto it = sent.begin(); it != sent.end();) {
            if (it.value().hasExpired(RetryMs)) {
                waiting.push_back(it.key());
                it = sent.erase(it);
            } else {
                ++it;
            }
        }
        while (sent.size() < InFlight && !waiting.empty()) {
            const QString address = waiting.front();
            waiting.pop_front();
            socket.writeDatagram(datagram, QHostAddress(address), SnmpPort);
            sent[address].start();
        }
        // The wait is capped at 50 ms so that retries and the deadline are still looked at when
        // nothing arrives.
        socket.waitForReadyRead(50);
        while (socket.hasPendingDatagrams()) {
            QHostAddress sender;
            const qint64 size = socket.readDatagram(buffer.data(), buffer.size(), &sender);
            const QString address = sender.toString();
            // Drops failed reads, strangers, and second replies from an address that has already
            // answered.
            if (size < 0 || !sent.contains(address))
                continue;
            const QString text = textOf(buffer.left(int(size)));
            // An undecodable reply leaves the address in sent, so it is asked again after RetryMs.
            if (!text.isNull()) {
                answers.insert(address, text);
                sent.remove(address);
            }
        }
    }
    return answers;
}

QByteArray SnmpProbe::request(const QByteArray &community, const QString &numericOid)
{
    std::vector<oid> name;
    const QStringList parts = numericOid.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    for (const QString &part : parts)
        name.push_back(oid(part.toULong()));
    netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
    pdu->version = SNMP_VERSION_2c;
    // Allocated with malloc because snmp_free_pdu releases it together with the PDU.
    pdu->community = static_cast<u_char *>(std::malloc(size_t(community.size())));
    std::memcpy(pdu->community, community.constData(), size_t(community.size()));
    pdu->community_len = size_t(community.size());
    snmp_add_null_var(pdu, name.data(), name.size());
    // Forward encoding starts the packet at the beginning of the buffer, where left() below takes
    // it from. Reverse encoding would fill the buffer from its end.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_REVERSE_ENCODE, 0);
    QByteArray buffer(MaxDatagram, Qt::Uninitialized);
    auto *packet = reinterpret_cast<u_char *>(buffer.data());
    size_t length = size_t(buffer.size());
    size_t offset = 0;
    netsnmp_session session;
    std::memset(&session, 0, sizeof session);
    session.version = SNMP_VERSION_2c;
    const int built = snmp_build(&packet, &length, &offset, &session, pdu);
    snmp_free_pdu(pdu);
    return built == 0 ? buffer.left(int(length)) : QByteArray();
}

QString SnmpProbe::textOf(const QByteArray &response)
{
    QByteArray message = response;
    size_t length = size_t(message.size());
    u_char community[256];
    size_t communityLength = sizeof community - 1;
    long version = -1;
    u_char *rest = snmp_comstr_parse(reinterpret_cast<u_char *>(message.data()), &length, community,
                                     &communityLength, &version);
    if (!rest)
        return QString();
    auto *pdu = static_cast<netsnmp_pdu *>(std::calloc(1, sizeof(netsnmp_pdu)));
    QString text;
    // An exception such as noSuchObject comes back with a type other than OCTET STRING, so it
    // yields a null string.
    if (snmp_pdu_parse(pdu, rest, &length) == 0 && pdu->command == SNMP_MSG_RESPONSE && pdu->variables
        && pdu->variables->type == ASN_OCTET_STR) {
        text = QString::fromUtf8(reinterpret_cast<const char *>(pdu->variables->val.string),
                                 int(pdu->variables->val_len));
    }
    snmp_free_pdu(pdu);
    return text;
}
