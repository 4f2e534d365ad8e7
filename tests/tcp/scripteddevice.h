#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

// A device the test drives by hand on ADDRESS:30966: it accepts connections,
// records what the latest one sent, and writes whatever replies the test gives.
class ScriptedDevice : public QObject
{
    Q_OBJECT

public:
    explicit ScriptedDevice(const QString &address, QObject *parent = nullptr);

    bool isListening() const { return server.isListening(); }
    // Later connections are never read from: the sender's writes back up.
    void neverRead() { reading = false; }
    int connectionCount() const { return connections; }
    bool isPeerConnected() const;
    QByteArray received() const { return bytes; }
    void reply(const QByteArray &text);

private:
    QTcpServer server;
    QPointer<QTcpSocket> peer;
    QByteArray bytes;
    int connections = 0;
    bool reading = true;
};
