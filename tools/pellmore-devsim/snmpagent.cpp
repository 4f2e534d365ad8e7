/*
 * Receives SNMP datagrams on a socket for each device and sends back what SnmpResponder makes of
 * them. listen() ties each socket to its device's IPv4 value, by which readRequests() asks the
 * fleet for presence and version. All sockets share one receive buffer, which works because each
 * datagram is answered before the next is read.
 */
#include "snmpagent.h"

#include "devicefleet.h"
#include "devsimlogging.h"

#include <QUdpSocket>

SnmpAgent::SnmpAgent(const DeviceFleet &fleet, const QByteArray &community, QObject *parent)
    : QObject(parent)
    , fleet(fleet)
    , responder(community)
    , datagram(SnmpResponder::MaxDatagram, Qt::Uninitialized)
{
}

bool SnmpAgent::listen(const QHostAddress &address, QString *error)
{
    if (!address.isInSubnet(QHostAddress::LocalHost, 8)) {
        *error = QStringLiteral("%1 is not a loopback address (127.0.0.0/8)").arg(address.toString());
        return false;
    }
    auto *socket = new QUdpSocket(this);
    if (!socket->bind(address, Port)) {
        *error = QStringLiteral("cannot listen on %1:%2 (SNMP): %3")
                     .arg(address.toString())
                     .arg(Port)
                     .arg(socket->errorString());
        delete socket;
        return false;
    }
    const quint32 device = address.toIPv4Address();
    connect(socket, &QUdpSocket::readyRead, this, [this, socket, device] { readRequests(socket, device); });
    sockets.append(socket);
    return true;
}

void SnmpAgent::readRequests(QUdpSocket *socket, quint32 device)
{
    // One readyRead may stand for several datagrams, so the queue is drained here.
    while (socket->hasPendingDatagrams()) {
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (size < 0)
            return;
        // A device that is away hears nothing (its address is unreachable as well).
        if (!fleet.isPresent(device))
            continue;
        QString why;
        // Wraps the shared buffer without a copy; the wrapper is valid only until the next
        // readDatagram().
        const QByteArray answer = responder.respond(QByteArray::fromRawData(datagram.constData(), int(size)),
                                                    fleet.version(device), &why);
        if (answer.isEmpty()) {
            qCDebug(lcDevsim).noquote() << "snmp" << socket->localAddress().toString() << "from"
                                        << sender.toString() << "not answered:" << why;
            continue;
        }
        socket->writeDatagram(answer, sender, senderPort);
    }
}
