#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUdpSocket>

#include <utility>
#include <vector>

// A device the test scripts: it takes write requests on address:69 and
// answers each with the next scripted datagram from a transfer port of its
// own (no datagram left: the request goes unanswered). Once it has answered
// with an OACK or ACK 0 it receives DATA as an RFC 7440 receiver with the
// block size and window the test set: it acknowledges the last block of each
// window and the file's last block; a block out of order draws one ACK of the
// last block in order, a repeated one an ACK of the same. Block numbers roll
// over past 65535. It lives on the test's thread.
class ScriptedTftpPeer final : public QObject
{
    Q_OBJECT

public:
    explicit ScriptedTftpPeer(const QString &address, QObject *parent = nullptr);

    // Binds address:69 and a transfer port; false with a reason.
    bool start(QString *error);

    // The answers to the next write requests, one each, in order.
    void answerRequests(const QList<QByteArray> &answers) { replies = answers; }
    void setReceiving(int blockSize, int windowSize);
    // Pretends the first copy of each of these blocks (counted from 1, not wrapped) was lost.
    void loseOnce(const QSet<qint64> &blocks) { toLose = blocks; }
    // Stays silent from this block on (counted from 1), as a device that does not roll over.
    void stopAnsweringAt(qint64 block) { silentFrom = block; }

    QList<QByteArray> requests() const { return taken; }
    QByteArray received() const { return data; }
    bool isComplete() const { return complete; }
    // The payload size of the largest DATA taken.
    int largestBlock() const { return largest; }
    int acksSent() const { return acks; }
    // DATA that came beyond the window after the last ACK.
    int windowOverruns() const { return overruns; }
    // Whether a DATA numbered 0 came in order after block 65535.
    bool sawRollover() const { return rolledOver; }
    // The ERROR packets the client sent to the transfer port.
    QList<QByteArray> clientErrors() const { return errors; }

    static QByteArray ack(quint16 block);
    static QByteArray error(quint16 code, const QByteArray &text);
    // An OACK with these name and value pairs, in order.
    static QByteArray oack(const std::vector<std::pair<QByteArray, QByteArray>> &options);

private:
    void readRequests();
    void readTransfer();
    void takeData(const QByteArray &datagram);
    void sendAck(qint64 block);

    QHostAddress address;
    QUdpSocket requestSocket;
    QUdpSocket transferSocket;
    QHostAddress client;
    quint16 clientPort = 0;
    QList<QByteArray> replies;
    QList<QByteArray> taken;
    QList<QByteArray> errors;
    QSet<qint64> toLose;
    qint64 silentFrom = 0;
    int blockSize = 512;
    int windowSize = 1;
    bool receiving = false;
    bool complete = false;
    qint64 expected = 1; // the next block in order, counted from 1
    qint64 lastAcked = 0;
    bool gapAnswered = false;
    QByteArray data;
    int largest = 0;
    int acks = 0;
    int overruns = 0;
    bool rolledOver = false;
};
