#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

class QTcpSocket;
class QTimer;

// The connection to one "UPGRADE SAFELY" device. Outgoing messages leave one per
// tick, so the device sees them at least a tick apart: the protocol has no
// framing and the device tells its messages apart by that gap alone. The first
// three replies (the handshake) are judged here against the package's chip type:
// the chip's word is counted, another chip's word is a mismatch, ERR a refused
// login and any other text an unexpected reply; everything after them is passed
// up to the owner as event code 1.
// Nothing here waits on the device: writes are handed to the socket and the
// tick runs only while there is work for it. GUI thread only.
class TcpClient : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 DevicePort = 30966;
    static constexpr int TickMs = 10;
    static constexpr int HandshakeReplies = 3;
    // What is kept of one read from the device; the rest of a longer read is
    // dropped. Real replies are a few bytes padded with NULs.
    static constexpr int MaxReplyBytes = 4096;
    // What the socket may hold of unread device bytes between two reads.
    static constexpr int ReadBufferBytes = 64 * 1024;
    // The most of a reply a log line quotes.
    static constexpr int LogQuoteBytes = 64;

    // Event codes carried by connectSig.
    enum Event {
        Connected = 0,
        ReplyArrived = 1,
        Disconnected = 3,
        SocketFailed = 4,
        LoginRefused = 6,
        ChipMismatch = 8,
        // A handshake reply that is no chip's word and no refusal.
        UnexpectedReply = 9,
    };

    explicit TcpClient(QObject *parent = nullptr);
    ~TcpClient() override;

    // The chip type of this connection's package, read from its tail byte by
    // the session: 0 wants "OK" from the device, 1 wants "OKHC", anything else
    // accepts no device. Each connection keeps its own, as sessions side by
    // side send packages of different chips. 0 until set.
    int chipType() const { return packageChip; }
    void setChipType(int type) { packageChip = type; }

    // Opens a connection to the address on the next tick, unless it is already
    // the connected host.
    void setHost(const QString &address);
    // Closes the connection on every tick until the next setHost.
    void requestClose();
    // Ends everything at once: a connection request not yet acted on is
    // dropped, a connection still being opened is aborted, queued messages are
    // discarded and an open connection is closed, aborted when the socket still
    // holds unwritten bytes. Nothing reaches the device after this call.
    void cancel();
    // The least time between two messages (TickMs unless set). With 0 a
    // message leaves as soon as the previous one has left the socket; the
    // three handshake messages keep at least TickMs between them, as the
    // device tells them apart by the gap alone.
    void setSendInterval(int ms);
    int sendInterval() const { return sendIntervalMs; }
    // Queues a message for a later tick; true when the socket is connected (the
    // message is queued either way).
    bool enqueue(const QByteArray &bytes);
    bool enqueue(const char *data, int length);
    // The bytes of the most recent read (at most MaxReplyBytes); returns their count.
    int takeReply(QByteArray &out) const;
    void close();
    // Hands one message to the socket without waiting; the number of bytes
    // taken, or -1.
    int send(const QByteArray &bytes);

    // A reply as text: its bytes up to the first NUL, as UTF-8. Devices pad
    // their replies with NUL bytes and whatever their buffer held after them.
    static QString replyText(const QByteArray &reply);
    // A reply for a log line: at most LogQuoteBytes bytes, printable ASCII as
    // is and everything else escaped, with the full length when it was cut.
    static QString replyForLog(const QByteArray &reply);

    bool isConnected() const { return connected; }
    // The socket's last error since the connection was requested, with Qt's
    // text for it; UnknownSocketError when there was none.
    QAbstractSocket::SocketError lastError() const { return lastSocketError; }
    QString lastErrorString() const { return lastSocketErrorText; }
    // Handshake replies accepted since the connection was requested, 0 to 3.
    int acceptedReplies() const { return replyCount; }
    // True while a message waits in the queue or in the socket's write buffer.
    bool isSendPending() const;
    int queuedMessages() const { return sendQueue.size(); }
    // Whether the tick is running; it stops whenever it has nothing to do.
    bool isTicking() const;

signals:
    void connectSig(int code);
    void disconnectedSig();
    // A handshake reply was accepted; count is the number accepted so far.
    void handshakeReplySig(int count);

private slots:
    void timeoutDone();
    void connectedSlot();
    void disconnectedSlot();
    void readMessageSlot();
    void newConnectSlot();
    void displayError(QAbstractSocket::SocketError error);

private:
    void classifyHandshakeReply(const QByteArray &text);
    // Starts the tick when there is work for it, keeping the gap since the last
    // message; stops it when there is none.
    void updateTick();
    bool hasTickWork() const;
    int currentGapMs() const;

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
    // Time since the last message left, so a restarted tick keeps the gap.
    QElapsedTimer sinceLastSend;
    int sendIntervalMs = TickMs;
    QAbstractSocket::SocketError lastSocketError = QAbstractSocket::UnknownSocketError;
    QString lastSocketErrorText;
    // Messages handed to the socket since the connection opened.
    int sentSinceConnect = 0;
    int packageChip = 0;
};
