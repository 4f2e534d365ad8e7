#pragma once

#include "snmpresponder.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

class DeviceFleet;
class QUdpSocket;

// The SNMP v2c agents of the simulated devices: one UDP socket on port 161 of
// each device's address, bound to that address only, answering from the
// device's state in DeviceFleet (SnmpResponder reads and writes the
// datagrams). A device that is away answers nothing. Lives on the main thread.
class SnmpAgent final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SnmpAgent)

public:
    static constexpr quint16 Port = 161;

    SnmpAgent(const DeviceFleet &fleet, const QByteArray &community, QObject *parent = nullptr);

    // Loopback addresses only. False with the reason.
    bool listen(const QHostAddress &address, QString *error);
    int addressCount() const { return sockets.size(); }

private:
    void readRequests(QUdpSocket *socket, quint32 device);

    const DeviceFleet &fleet;
    SnmpResponder responder;
    QByteArray datagram;
    QList<QUdpSocket *> sockets;
};
