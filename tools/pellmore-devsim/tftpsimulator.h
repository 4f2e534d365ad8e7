#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QUdpSocket;

// The TFTP side of a simulated "IP-PDU/MPDU" device: serves write requests on
// a loopback address, port 69, stores each file under the root directory by
// its bare name, and misbehaves on purpose in one of the fault modes. Every
// session ends in one printed line (and sessionEnded).
class TftpSimulator : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 Port = 69;
    // A session with no datagram for this long is forgotten.
    static constexpr int SessionIdleMs = 5000;

    enum class Fault { None, ErrorOnWrq, ErrorOnLast, NoLastAck, DropEvery, DupAck, Silent, IgnoreWrq };

    struct Report
    {
        QString peer;
        QString fileName;
        QByteArray writeRequest;
        int dataPackets = 0; // DATA datagrams taken, repeats included
        int repeatedData = 0; // DATA datagrams that repeated the block last stored
        qint64 bytes = 0;
        QString outcome; // "stored", "refused", "error on last block", "ignored", "bad request", "timed out"
        QString toLine() const;
    };

    // faultMode: empty or one of faultModes(); "drop-every:K" with K >= 1;
    // "ignore-wrq:N" leaves the first N write requests unanswered, as a device
    // that erases its flash before it answers.
    TftpSimulator(const QString &address, const QString &rootDir, const QString &faultMode = QString(),
                  QObject *parent = nullptr);
    ~TftpSimulator() override;

    // Checks the settings (loopback addresses only) and starts listening; false with errorString().
    bool start();
    QString errorString() const { return error; }
    QString address() const { return listenAddress.toString(); }
    static QString faultModes();

signals:
    void sessionEnded(const TftpSimulator::Report &report);

private:
    struct Session;

    bool parseSettings();
    bool parseFault();
    void readRequests();
    void handleRequest(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort);
    void openSession(Report report, const QHostAddress &sender, quint16 senderPort);
    void readSession(Session *session);
    bool handleData(Session *session, const QByteArray &datagram);
    void ack(QUdpSocket *from, quint16 block, const QHostAddress &to, quint16 port);
    void sendError(QUdpSocket *from, quint16 code, const QByteArray &message, const QHostAddress &to,
                   quint16 port);
    bool dropsNext(const QByteArray &datagram, quint16 senderPort);
    void report(const Report &report);
    void endSession(Session *session, const QString &outcome);
    void closeSession(Session *session);
    Session *findSession(const QHostAddress &peer, quint16 peerPort) const;

    QString addressText;
    QString rootDir;
    QString faultText;
    QHostAddress listenAddress;
    Fault fault = Fault::None;
    int dropEvery = 0;
    int requestsToIgnore = 0;
    quint64 received = 0;
    QByteArray lastDropped;
    QUdpSocket *socket = nullptr;
    std::vector<std::unique_ptr<Session>> sessions;
    QString error;
};

Q_DECLARE_METATYPE(TftpSimulator::Report)
