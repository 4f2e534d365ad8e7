/*
 * Plays the receiving end of a TFTP write from a script. Requests come in on port 69, while a
 * second socket sends the scripted answers, takes DATA and sends the ACKs. Only an OACK or ACK 0
 * as the answer opens the way from readTransfer to takeData. The peer does not read sizes out of
 * its own OACK, so setReceiving must be given the values the script grants before DATA arrives.
 */
#include "scriptedtftppeer.h"

#include "tftptestdata.h"

#include <QNetworkDatagram>
#include <QtEndian>

namespace {

using TftpTestData::packet16;

enum Opcode : quint16 { OpData = 3, OpAck = 4, OpError = 5, OpOack = 6 };

quint16 read16(const QByteArray &datagram, int at)
{
    return qFromBigEndian<quint16>(datagram.constData() + at);
}

} // namespace

ScriptedTftpPeer::ScriptedTftpPeer(const QString &address, QObject *parent)
    : QObject(parent)
    , address(address)
{
    connect(&requestSocket, &QUdpSocket::readyRead, this, &ScriptedTftpPeer::readRequests);
    connect(&transferSocket, &QUdpSocket::readyRead, this, &ScriptedTftpPeer::readTransfer);
}

bool ScriptedTftpPeer::start(QString *error)
{
    // Each test has a network namespace of its own, where port 69 is free.
    if (!requestSocket.bind(address, 69)) {
        *error = requestSocket.errorString();
        return false;
    }
    // Port 0 lets the system pick a free port for the transfer.
    if (!transferSocket.bind(address, 0)) {
        *error = transferSocket.errorString();
        return false;
    }
    return true;
}

void ScriptedTftpPeer::setReceiving(int blockSize, int windowSize)
{
    this->blockSize = blockSize;
    this->windowSize = windowSize;
}

QByteArray ScriptedTftpPeer::ack(quint16 block)
{
    return packet16(OpAck, block);
}

QByteArray ScriptedTftpPeer::error(quint16 code, const QByteArray &text)
{
    return packet16(OpError, code) + text + '\0';
}

QByteArray ScriptedTftpPeer::oack(const std::vector<std::pair<QByteArray, QByteArray>> &options)
{
    // An OACK has no number after its opcode, so only the first two bytes are kept.
    QByteArray packet = packet16(OpOack, 0).left(2);
    for (const auto &option : options)
        packet += option.first + '\0' + option.second + '\0';
    return packet;
}

void ScriptedTftpPeer::readRequests()
{
    while (requestSocket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = requestSocket.receiveDatagram();
        // Recorded before the check for replies, so unanswered requests show up in requests() as
        // well.
        taken.append(datagram.data());
        if (replies.isEmpty())
            continue;
        const QByteArray reply = replies.takeFirst();
        client = datagram.senderAddress();
        clientPort = quint16(datagram.senderPort());
        const quint16 opcode = read16(reply, 0);
        receiving = opcode == OpOack || reply == ack(0);
        transferSocket.writeDatagram(reply, client, clientPort);
    }
}

void ScriptedTftpPeer::readTransfer()
{
    while (transferSocket.hasPendingDatagrams()) {
        const QByteArray datagram = transferSocket.receiveDatagram().data();
        if (datagram.size() < 4)
            continue;
        if (read16(datagram, 0) == OpError)
            errors.append(datagram);
        else if (read16(datagram, 0) == OpData && receiving)
            takeData(datagram);
    }
}

// With expected at 65537, a DATA numbered 0 differs by -1 and is taken as block 65536, a repeat,
// not as a block far behind.
void ScriptedTftpPeer::takeData(const QByteArray &datagram)
{
    // The block nearest to the one expected that has this 16-bit number.
    const qint64 block = expected + qint16(quint16(read16(datagram, 2) - quint16(expected)));
    if (silentFrom > 0 && block >= silentFrom)
        return;
    // The final ACK is sent again for whatever DATA still comes, so a sender that missed it can
    // finish.
    if (complete) {
        sendAck(expected - 1);
        return;
    }
    // With lastAcked 4 and a window of 4, blocks 5 to 8 are allowed and 9 is an overrun.
    if (block > lastAcked + windowSize)
        ++overruns;
    if (block > expected) {
        // The rest of a window may follow a gap; only its first block draws an ACK, until a block
        // in order is taken.
        if (!gapAnswered)
            sendAck(expected - 1);
        gapAnswered = true;
        return;
    }
    if (block < expected) {
        sendAck(expected - 1);
        return;
    }
    // remove succeeds only for the first copy. Since expected stays put, the block after it shows
    // up as a gap.
    if (toLose.remove(block))
        return;
    const QByteArray payload = datagram.mid(4);
    data += payload;
    largest = qMax(largest, int(payload.size()));
    rolledOver = rolledOver || (block > 65535 && read16(datagram, 2) == 0);
    ++expected;
    gapAnswered = false;
    // A short block ends the file without waiting for a full window. After an exact multiple of
    // blockSize that block is empty.
    if (payload.size() < blockSize) {
        complete = true;
        sendAck(block);
    } else if (block - lastAcked >= windowSize) {
        sendAck(block);
    }
}

void ScriptedTftpPeer::sendAck(qint64 block)
{
    transferSocket.writeDatagram(ack(quint16(block)), client, clientPort);
    lastAcked = qMax(lastAcked, block);
    ++acks;
}
