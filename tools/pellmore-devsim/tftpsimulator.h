#pragma once

#include "core/transfer/tftpoptions.h"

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
// its bare name, and misbehaves on purpose in one of the fault modes. A request
// may ask for blksize, windowsize and tsize (RFC 2347, 2348, 7440, 2349): the
// OACK grants them as asked, or as the fault mode says; other options are not
// answered. Every session ends in one printed line (and sessionEnded). Lives on
// the thread that created it; every answer leaves from there.
class TftpSimulator : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 Port = 69;
    // A session with no datagram for this long is forgotten.
    static constexpr int SessionIdleMs = 5000;

    // The option values granted as asked; a request outside them is refused with ERROR 8.
    static constexpr int MinBlockSize = TftpOptions::MinBlockSize;
    static constexpr int MaxBlockSize = TftpOptions::MaxBlockSize;
    static constexpr int MaxWindowSize = TftpOptions::MaxWindowSize;

    enum class Fault {
        None,
        ErrorOnWrq,
        ErrorOnLast,
        NoLastAck,
        DropEvery,
        DupAck,
        Silent,
        IgnoreWrq,
        IgnoreOptions,
        RefuseOptions,
        SmallerOptions,
        ReplyDelay
    };

    // What a write request asked for, or what its OACK granted.
    using Options = TftpOptions;

    struct Report
    {
        QString peer;
        QString fileName;
        QByteArray writeRequest;
        int dataPackets = 0; // DATA datagrams taken, repeats included
        // DATA datagrams that repeated the block last stored; under a window
        // larger than 1, every block out of order.
        int repeatedData = 0;
        qint64 bytes = 0;
        // "stored", "refused", "options refused", "error on last block", "ignored", "bad request", "timed
        // out"
        QString outcome;
        Options granted; // what the OACK granted; empty for a plain ACK 0
        QString toLine() const;
    };

    // faultMode: empty or one of faultModes(); "drop-every:K" with K >= 1;
    // "ignore-wrq:N" leaves the first N write requests unanswered, as a device
    // that erases its flash before it answers. "ignore-options" answers every
    // request as a plain one, "refuse-options" answers one with options with
    // ERROR 8, "smaller-options" grants half the blksize and windowsize asked,
    // "reply-delay:MS" sends every ACK and OACK MS milliseconds late, as a
    // device across a WAN link would seem to.
    TftpSimulator(const QString &address, const QString &rootDir, const QString &faultMode = QString(),
                  QObject *parent = nullptr);
    ~TftpSimulator() override;

    // Checks the settings (loopback addresses only) and starts listening; false with errorString().
    bool start();
    QString errorString() const { return error; }
    QString address() const { return listenAddress.toString(); }
    static QString faultModes();
    // A device that is away takes no datagram, and ends the sessions it had.
    void setPresent(bool present);

signals:
    void sessionEnded(const TftpSimulator::Report &report);
    // The last ACK of a stored file has been sent (or, in no-last-ack, the file
    // was stored): the device restarts on its new image.
    void upgraded();

private:
    struct Session;

    bool parseSettings();
    bool parseFault();
    bool parseCount(const QString &mode, const QLatin1String &prefix, const QString &unit, int *count);
    void readRequests();
    void handleRequest(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort);
    Options grant(const Options &asked) const;
    void openSession(Report report, const QHostAddress &sender, quint16 senderPort);
    void answerRequest(Session *session);
    void readSession(Session *session);
    bool handleData(Session *session, const QByteArray &datagram);
    void handleOutOfOrder(Session *session, quint16 block);
    // lastOfFile: upgraded() follows once the ACK has been sent.
    void ack(QUdpSocket *from, quint16 block, const QHostAddress &to, quint16 port, bool lastOfFile = false);
    void reply(QUdpSocket *from, const QByteArray &packet, const QHostAddress &to, quint16 port,
               bool lastOfFile = false);
    void readAndDrop(QUdpSocket *from);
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
    int replyDelayMs = 0;
    bool away = false;
    quint64 received = 0;
    QByteArray lastDropped;
    QUdpSocket *socket = nullptr;
    std::vector<std::unique_ptr<Session>> sessions;
    QString error;
};

Q_DECLARE_METATYPE(TftpSimulator::Report)
