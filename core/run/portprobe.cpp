/*
 * Makes one blocking connection attempt and reports whether it succeeded; text that is no IPv4
 * address returns false before a socket is opened.
 */
#include "core/run/portprobe.h"

#include "core/addresses/ipv4address.h"

#include <QHostAddress>
#include <QTcpSocket>

bool PortProbe::accepts(const QString &address, quint16 port, int timeoutMs)
{
    const std::optional<quint32> value = Ipv4Address::toValue(address);
    if (!value)
        return false;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(*value), port, QIODevice::ReadOnly);
    const bool connected = socket.waitForConnected(timeoutMs);
    if (connected) {
        socket.disconnectFromHost();
        // A socket that closed at once has no disconnection left to wait for.
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(timeoutMs);
    }
    socket.abort();
    return connected;
}
