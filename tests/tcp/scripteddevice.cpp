/*
 * Listens on the client's device port and treats only the latest connection as the peer: a new one
 * empties the recorded bytes, and reply() writes to that peer alone.
 */
#include "scripteddevice.h"

#include "core/transfer/tcpclient.h"

#include <QHostAddress>
#include <QTcpSocket>

ScriptedDevice::ScriptedDevice(const QString &address, QObject *parent)
    : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            ++connections;
            peer = socket;
            bytes.clear();
            if (!reading) {
                // Qt stops reading from the kernel once it holds this one byte; 0 would mean no
                // limit.
                socket->setReadBufferSize(1);
                continue;
            }
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                // Late data of a replaced connection must not mix in.
                if (socket != peer)
                    return;
                bytes += socket->readAll();
            });
        }
    });
    server.listen(QHostAddress(address), TcpClient::DevicePort);
}

bool ScriptedDevice::isPeerConnected() const
{
    return peer && peer->state() == QAbstractSocket::ConnectedState;
}

void ScriptedDevice::reply(const QByteArray &text)
{
    if (peer) {
        peer->write(text);
        peer->flush();
    }
}
