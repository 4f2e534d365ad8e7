#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

// Asks many addresses for one object over SNMP v2c from a single socket, as
// snmpget would ask each, without a process per address: net-snmp encodes the
// request and decodes the answers. A few requests at a time, each sent again
// when it goes unanswered, until every address has answered or the time is up.
class SnmpProbe
{
public:
    static constexpr int InFlight = 64;
    static constexpr int RetryMs = 500;

    // The text value each address answered, by address; those that did not are missing.
    static QHash<QString, QString> getText(const QStringList &addresses, const QByteArray &community,
                                           const QString &numericOid, int timeoutMs);

private:
    static QByteArray request(const QByteArray &community, const QString &numericOid);
    // The first variable's text, or a null string when the datagram is no such answer.
    static QString textOf(const QByteArray &response);
};
