#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>

class QTcpSocket;
class QTimer;

// The connection to one "UPGRADE SAFELY" device. Outgoing messages leave one per
// tick, so the device sees them at least a tick apart: the protocol has no
// framing and the device tells its messages apart by that gap alone. The first
// three replies (the handshake) are judged here against the package's chip type;
// everything after them is passed up to the owner as event code 1.
class TcpClient : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 DevicePort = 30966;
    static constexpr int TickMs = 10;
    static constexpr int WriteWaitMs = 30000;
    static constexpr int HandshakeReplies = 3;

    // Event codes carried by connectSig.
    enum Event {
        Connected = 0,
        ReplyArrived = 1,
        Disconnected = 3,
        SocketFailed = 4,
        LoginRefused = 6,
        ChipMismatch = 8,
    };

    explicit TcpClient(QObject *parent = nullptr);
    ~TcpClient() override;

    // The chip type of the package being sent, read from its tail byte: 0 wants
    // "OK" from the device, 1 wants "OKHC", anything else accepts no device.
    static int chipType();
    static void setChipType(int type);

    // Opens a connection to the address on the next tick, unless it is already
    // the connected host.
    void setHost(const QString &address);
    // Closes the connection on every tick until the next setHost.
    void requestClose();
    // Queues a message for a later tick; true when the socket is connected (the
    // message is queued either way).
    bool enqueue(const QByteArray &bytes);
    bool enqueue(const char *data, int length);
    // The bytes of the most recent read; returns their count.
    int takeReply(QByteArray &out) const;
    void close();
    // Writes one message now; the number of bytes written, or -1.
    int send(const QByteArray &bytes);

    // A reply as text: its bytes up to the first NUL, as UTF-8. Devices pad
    // their replies with NUL bytes and whatever their buffer held after them.
    static QString replyText(const QByteArray &reply);

    bool isConnected() const { return connected; }
    // Handshake replies accepted since the connection was requested, 0 to 3.
    int acceptedReplies() const { return replyCount; }

signals:
    void connectSig(int code);
    void disconnectedSig();

private slots:
    void timeoutDone();
    void connectedSlot();
    void disconnectedSlot();
    void readMessageSlot();
    void newConnectSlot();
    void displayError(QAbstractSocket::SocketError error);

private:
    void classifyHandshakeReply(const QByteArray &text);

    bool closeRequested = false;
    QTcpSocket *socket = nullptr;
    QList<QByteArray> sendQueue;
    QByteArray lastReply;
    QString host;
    bool connectRequested = false;
    QTimer *pollTimer = nullptr;
    int replyCount = 0;
    // Per object rather than per process: tests and benchmarks run several.
    bool connected = false;

    static std::atomic<int> currentChipType;
};
