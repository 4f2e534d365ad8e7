#include "tftpsimulator.h"

#include "devsimlog.h"

#include "core/addresses/ipv4address.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <cstdio>

namespace {

enum Opcode : quint16 { OpWrq = 2, OpData = 3, OpAck = 4, OpError = 5 };
constexpr int BlockSize = 512;
constexpr int MaxDatagram = 65536;

quint16 read16(const QByteArray &datagram, int at)
{
    return qFromBigEndian<quint16>(datagram.constData() + at);
}

QByteArray packet16(quint16 opcode, quint16 value)
{
    QByteArray packet(4, '\0');
    qToBigEndian<quint16>(opcode, packet.data());
    qToBigEndian<quint16>(value, packet.data() + 2);
    return packet;
}

bool isBareName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
           && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

} // namespace

struct TftpSimulator::Session
{
    QUdpSocket *socket = nullptr;
    QTimer *idle = nullptr;
    QHostAddress peer;
    quint16 peerPort = 0;
    std::unique_ptr<QSaveFile> file;
    quint16 lastBlock = 0;
    bool complete = false;
    Report report;
};

QString TftpSimulator::Report::toLine() const
{
    return QStringLiteral("tftp %1 WRQ \"%2\" (%3 bytes): %4, %5 DATA, %6 repeated, %7 bytes stored")
        .arg(peer, fileName)
        .arg(writeRequest.size())
        .arg(outcome)
        .arg(dataPackets)
        .arg(repeatedData)
        .arg(outcome == QLatin1String("stored") ? bytes : 0);
}

TftpSimulator::TftpSimulator(const QString &address, const QString &rootDir, const QString &faultMode,
                             QObject *parent)
    : QObject(parent)
    , addressText(address)
    , rootDir(rootDir)
    , faultText(faultMode)
{
    qRegisterMetaType<TftpSimulator::Report>();
}

TftpSimulator::~TftpSimulator() = default;

QString TftpSimulator::faultModes()
{
    return QStringLiteral(
        "error-on-wrq, error-on-last, no-last-ack, drop-every:K, dup-ack, silent, ignore-wrq:N");
}

bool TftpSimulator::start()
{
    if (!parseSettings())
        return false;
    socket = new QUdpSocket(this);
    if (!socket->bind(listenAddress, Port)) {
        error = QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(listenAddress.toString())
                    .arg(Port)
                    .arg(socket->errorString());
        delete socket;
        socket = nullptr;
        return false;
    }
    connect(socket, &QUdpSocket::readyRead, this, &TftpSimulator::readRequests);
    return true;
}

bool TftpSimulator::parseSettings()
{
    listenAddress = Ipv4Address::toHostAddress(addressText);
    if (listenAddress.isNull()) {
        error = QStringLiteral("not an IPv4 address: %1").arg(addressText);
        return false;
    }
    if (!listenAddress.isInSubnet(QHostAddress::LocalHost, 8)) {
        error
            = QStringLiteral("refusing %1: simulated devices listen on loopback addresses (127.0.0.0/8) only")
                  .arg(listenAddress.toString());
        return false;
    }
    if (!QFileInfo(rootDir).isDir()) {
        error = QStringLiteral("not a directory: %1").arg(rootDir);
        return false;
    }
    return parseFault();
}

bool TftpSimulator::parseFault()
{
    static const QLatin1String dropPrefix("drop-every:");
    static const QLatin1String ignorePrefix("ignore-wrq:");
    const QString mode = faultText.trimmed();
    if (mode.isEmpty() || mode == QLatin1String("none"))
        fault = Fault::None;
    else if (mode == QLatin1String("error-on-wrq"))
        fault = Fault::ErrorOnWrq;
    else if (mode == QLatin1String("error-on-last"))
        fault = Fault::ErrorOnLast;
    else if (mode == QLatin1String("no-last-ack"))
        fault = Fault::NoLastAck;
    else if (mode == QLatin1String("dup-ack"))
        fault = Fault::DupAck;
    else if (mode == QLatin1String("silent"))
        fault = Fault::Silent;
    else if (mode.startsWith(dropPrefix)) {
        bool ok = false;
        dropEvery = mode.mid(dropPrefix.size()).toInt(&ok);
        if (!ok || dropEvery < 1) {
            error = QStringLiteral("drop-every needs a count of 1 or more: %1").arg(mode);
            return false;
        }
        fault = Fault::DropEvery;
    } else if (mode.startsWith(ignorePrefix)) {
        bool ok = false;
        requestsToIgnore = mode.mid(ignorePrefix.size()).toInt(&ok);
        if (!ok || requestsToIgnore < 1) {
            error = QStringLiteral("ignore-wrq needs a count of 1 or more: %1").arg(mode);
            return false;
        }
        fault = Fault::IgnoreWrq;
    } else {
        error = QStringLiteral("unknown fault mode \"%1\" (known: %2)").arg(mode, faultModes());
        return false;
    }
    return true;
}

// Drops every K-th datagram received, but never the same packet twice in a
// row, so that a client's retransmission always gets through.
bool TftpSimulator::dropsNext(const QByteArray &datagram, quint16 senderPort)
{
    ++received;
    if (fault != Fault::DropEvery || received % quint64(dropEvery) != 0)
        return false;
    const QByteArray key = datagram.left(4) + QByteArray::number(senderPort);
    if (key == lastDropped)
        return false;
    lastDropped = key;
    return true;
}

void TftpSimulator::readRequests()
{
    while (socket->hasPendingDatagrams()) {
        QByteArray datagram(MaxDatagram, Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (size < 0)
            return;
        datagram.truncate(int(size));
        if (!dropsNext(datagram, senderPort))
            handleRequest(datagram, sender, senderPort);
    }
}

void TftpSimulator::handleRequest(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort)
{
    Report report;
    report.peer = QStringLiteral("%1:%2").arg(sender.toString()).arg(senderPort);
    report.writeRequest = datagram;

    const int nameEnd = datagram.indexOf('\0', 2);
    const int modeEnd = nameEnd < 0 ? -1 : datagram.indexOf('\0', nameEnd + 1);
    if (datagram.size() < 4 || read16(datagram, 0) != OpWrq || modeEnd != datagram.size() - 1) {
        if (fault != Fault::Silent)
            sendError(socket, 4, "Illegal TFTP operation", sender, senderPort);
        report.outcome = QStringLiteral("bad request");
        this->report(report);
        return;
    }
    report.fileName = QString::fromLatin1(datagram.mid(2, nameEnd - 2));
    const QByteArray mode = datagram.mid(nameEnd + 1, modeEnd - nameEnd - 1).toLower();

    bool ignored = fault == Fault::Silent;
    if (fault == Fault::IgnoreWrq && requestsToIgnore > 0) {
        --requestsToIgnore;
        ignored = true;
    }
    if (ignored) {
        report.outcome = QStringLiteral("ignored");
        this->report(report);
        return;
    }
    if (Session *session = findSession(sender, senderPort)) {
        // A stored file's session only lingers to answer a repeated last
        // block; a request from the same port is a new put, as a server that
        // forks per request would see it.
        if (session->complete) {
            closeSession(session);
        } else {
            // The client did not see our ACK of its request.
            if (session->lastBlock == 0)
                ack(session->socket, 0, sender, senderPort);
            return;
        }
    }
    if (mode != "octet") {
        sendError(socket, 0, "Only octet mode is served", sender, senderPort);
        report.outcome = QStringLiteral("bad request");
        this->report(report);
        return;
    }
    if (!isBareName(report.fileName) || fault == Fault::ErrorOnWrq) {
        sendError(socket, 2, "Access violation", sender, senderPort);
        report.outcome = QStringLiteral("refused");
        this->report(report);
        return;
    }
    openSession(report, sender, senderPort);
}

void TftpSimulator::openSession(Report report, const QHostAddress &sender, quint16 senderPort)
{
    auto session = std::make_unique<Session>();
    session->peer = sender;
    session->peerPort = senderPort;
    session->file = std::make_unique<QSaveFile>(QDir(rootDir).filePath(report.fileName));
    session->report = report;
    // Each transfer gets a port of its own, its transfer identifier.
    session->socket = new QUdpSocket(this);
    if (!session->file->open(QIODevice::WriteOnly) || !session->socket->bind(listenAddress, 0)) {
        delete session->socket;
        sendError(socket, 2, "Cannot store the file", sender, senderPort);
        report.outcome = QStringLiteral("refused");
        this->report(report);
        return;
    }
    session->idle = new QTimer(this);
    session->idle->setSingleShot(true);
    Session *raw = session.get();
    connect(session->socket, &QUdpSocket::readyRead, this, [this, raw] { readSession(raw); });
    connect(session->idle, &QTimer::timeout, this, [this, raw] {
        if (raw->complete)
            closeSession(raw);
        else
            endSession(raw, QStringLiteral("timed out"));
    });
    sessions.push_back(std::move(session));
    raw->idle->start(SessionIdleMs);
    if (DevsimLog::timestamps)
        DevsimLog::print(QStringLiteral("tftp %1 WRQ \"%2\": started").arg(report.peer, report.fileName));
    ack(raw->socket, 0, sender, senderPort);
}

TftpSimulator::Session *TftpSimulator::findSession(const QHostAddress &peer, quint16 peerPort) const
{
    for (const auto &session : sessions) {
        if (session->peer == peer && session->peerPort == peerPort)
            return session.get();
    }
    return nullptr;
}

void TftpSimulator::readSession(Session *session)
{
    while (session->socket->hasPendingDatagrams()) {
        QByteArray datagram(MaxDatagram, Qt::Uninitialized);
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size
            = session->socket->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
        if (size < 0)
            return;
        datagram.truncate(int(size));
        if (dropsNext(datagram, senderPort))
            continue;
        if (sender != session->peer || senderPort != session->peerPort) {
            sendError(session->socket, 5, "Unknown transfer ID", sender, senderPort);
            continue;
        }
        session->idle->start(SessionIdleMs);
        if (datagram.size() < 4 || read16(datagram, 0) != OpData)
            continue;
        if (!handleData(session, datagram))
            return;
    }
}

// Returns false when the session has ended and is gone.
bool TftpSimulator::handleData(Session *session, const QByteArray &datagram)
{
    const quint16 block = read16(datagram, 2);
    const int payload = datagram.size() - 4;
    const bool last = payload < BlockSize;

    if (block == session->lastBlock && session->report.dataPackets > 0) {
        // A repeat of the block last stored: the client missed our ACK.
        if (!session->complete) {
            ++session->report.dataPackets;
            ++session->report.repeatedData;
        }
        if (!(session->complete && fault == Fault::NoLastAck))
            ack(session->socket, block, session->peer, session->peerPort);
        return true;
    }
    if (session->complete || block != quint16(session->lastBlock + 1))
        return true;

    ++session->report.dataPackets;
    if (last && fault == Fault::ErrorOnLast) {
        sendError(session->socket, 3, "Disk full or allocation exceeded", session->peer, session->peerPort);
        endSession(session, QStringLiteral("error on last block"));
        return false;
    }
    session->file->write(datagram.constData() + 4, payload);
    session->report.bytes += payload;
    session->lastBlock = block;
    if (!last) {
        ack(session->socket, block, session->peer, session->peerPort);
        return true;
    }
    session->complete = true;
    if (!session->file->commit()) {
        sendError(session->socket, 3, "Disk full or allocation exceeded", session->peer, session->peerPort);
        endSession(session, QStringLiteral("refused"));
        return false;
    }
    session->report.outcome = QStringLiteral("stored");
    report(session->report);
    if (fault != Fault::NoLastAck)
        ack(session->socket, block, session->peer, session->peerPort);
    return true;
}

void TftpSimulator::ack(QUdpSocket *from, quint16 block, const QHostAddress &to, quint16 port)
{
    const QByteArray packet = packet16(OpAck, block);
    from->writeDatagram(packet, to, port);
    if (fault == Fault::DupAck)
        from->writeDatagram(packet, to, port);
}

void TftpSimulator::sendError(QUdpSocket *from, quint16 code, const QByteArray &message,
                              const QHostAddress &to, quint16 port)
{
    from->writeDatagram(packet16(OpError, code) + message + '\0', to, port);
}

void TftpSimulator::report(const Report &report)
{
    DevsimLog::print(report.toLine());
    emit sessionEnded(report);
}

void TftpSimulator::endSession(Session *session, const QString &outcome)
{
    session->file->cancelWriting();
    session->report.outcome = outcome;
    report(session->report);
    closeSession(session);
}

void TftpSimulator::closeSession(Session *session)
{
    // Called from the session's own signals: the objects go later, the state now.
    session->socket->disconnect(this);
    session->idle->disconnect(this);
    session->socket->deleteLater();
    session->idle->deleteLater();
    session->socket = nullptr;
    const auto it = std::find_if(sessions.begin(), sessions.end(),
                                 [session](const auto &s) { return s.get() == session; });
    if (it != sessions.end())
        sessions.erase(it);
}
