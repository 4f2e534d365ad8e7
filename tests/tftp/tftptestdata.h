#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <QtEndian>

// Bytes the TFTP tests put, the packets they speak by hand, and whether a
// server they start has its port yet.
namespace TftpTestData {

// size bytes that look random, the same for the same size and seed.
inline QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(quint32(size) + seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    for (int i = size / 4 * 4; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

// An opcode and a 16-bit value: an ACK, or the head of a DATA or ERROR packet.
inline QByteArray packet16(quint16 opcode, quint16 value)
{
    QByteArray packet(4, '\0');
    qToBigEndian<quint16>(opcode, packet.data());
    qToBigEndian<quint16>(value, packet.data() + 2);
    return packet;
}

// Whether a server could still bind address:port, that is, none has yet.
inline bool portIsFree(const QString &address, quint16 port)
{
    QUdpSocket probe;
    return probe.bind(QHostAddress(address), port);
}

} // namespace TftpTestData
