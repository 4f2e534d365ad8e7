/*
 * Plays the device's side of a firmware upload over TCP, with faults on demand. Each accepted
 * socket has a Session in `sessions`, which goes from Handshake through Data to Done, or straight
 * to Done on a refusal. Incoming bytes pass to readHandshake() or readData(), which count complete
 * messages and answer each once; answers go through reply() into the session's outbox, and
 * pumpReplies() writes them when their time has come. endSession() removes a session and reports
 * its outcome. The settings and faults are shared by all sessions, so they belong before the first
 * connection.
 */
#include "tcpsimulator.h"

#include "devsimlogging.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

constexpr char TrailerMark = '&';
constexpr int TrailerMarks = 3;

bool isLoopback(const QHostAddress &address)
{
    bool ok = false;
    const quint32 value = address.toIPv4Address(&ok);
    return ok && (value >> 24) == 127;
}

// "drop-after:3" -> 3; -1 when the text after the colon is not a count.
int countArgument(const QString &mode, int colon)
{
    bool ok = false;
    // Text too large for an int also fails the conversion and gives -1, like text that is no
    // number.
    const int value = mode.mid(colon + 1).toInt(&ok);
    return ok && value >= 0 ? value : -1;
}

} // namespace

TcpSimulator::TcpSimulator(QObject *parent)
    : QObject(parent)
{
    // Due times and write times are both readings of this clock, so it has to run before the first
    // reply is queued.
    clock.start();
}

TcpSimulator::~TcpSimulator()
{
    // Sockets still open are closed while the object is torn down. Cutting their signals here
    // keeps that from reaching endSession(), so such sessions get no closing line.
    for (auto it = sessions.cbegin(); it != sessions.cend(); ++it)
        disconnect(it.key(), nullptr, this, nullptr);
}

QString TcpSimulator::faultHelp()
{
    return QStringLiteral("TCP fault modes (--fault may be given more than once):\n"
                          "  login-refused          answer the user name message with ERR\n"
                          "  drop-after:K           close the connection once K blocks have arrived\n"
                          "  err-after:K            answer the K-th block with ERR\n"
                          "  finish-early:K         answer the K-th block with FINISH\n"
                          "  no-finish              never send FINISH after the last block\n"
                          "  slow:MS                delay every reply by MS milliseconds\n"
                          "  coalesce               send the three handshake replies in one write\n"
                          "  silent                 read everything, answer nothing\n"
                          "  no-read                never read what arrives, answer nothing\n"
                          "  trickle:MS             answer nothing, write one \".\" every MS milliseconds\n"
                          "  stall-after:K          stop answering once K blocks have arrived\n"
                          "  handshake-reply:TEXT   answer each handshake message with TEXT\n"
                          "  err-text:TEXT          the text sent in place of ERR\n"
                          "TEXT is percent-encoded: OK%00junk is OK, a NUL byte and junk.\n");
}

// Looks at the name alone: "drop-after:x" is known here and refused only by addFault(). A new mode
// has to be added to this list, to the chain in addFault() and to the help text.
bool TcpSimulator::knowsFault(const QString &mode)
{
    static const QStringList names = {
        QStringLiteral("login-refused"), QStringLiteral("drop-after"),      QStringLiteral("err-after"),
        QStringLiteral("finish-early"),  QStringLiteral("no-finish"),       QStringLiteral("slow"),
        QStringLiteral("coalesce"),      QStringLiteral("handshake-reply"), QStringLiteral("err-text"),
        QStringLiteral("silent"),        QStringLiteral("no-read"),         QStringLiteral("trickle"),
        QStringLiteral("stall-after"),
    };
    return names.contains(mode.section(QLatin1Char(':'), 0, 0));
}

void TcpSimulator::setChip(int value)
{
    chip = value;
}

void TcpSimulator::setUserName(const QString &name)
{
    userName = name;
}

void TcpSimulator::setPassword(const QString &text)
{
    password = text;
}

void TcpSimulator::setSaveDir(const QString &dir)
{
    saveDir = dir;
}

bool TcpSimulator::addFault(const QString &mode, QString *error)
{
    const int colon = mode.indexOf(QLatin1Char(':'));
    const QString name = colon < 0 ? mode : mode.left(colon);
    const QString argument = colon < 0 ? QString() : mode.mid(colon + 1);
    static const QStringList withoutArgument
        = {QStringLiteral("login-refused"), QStringLiteral("no-finish"), QStringLiteral("coalesce"),
           QStringLiteral("silent"), QStringLiteral("no-read")};
    const bool needsArgument = !withoutArgument.contains(name);
    // Catches both mismatches: "slow" needs an argument and has no colon, "silent:1" has one and
    // takes none. Past this point a mode that needs an argument surely has its colon, which
    // countArgument() relies on.
    if (needsArgument == (colon < 0)) {
        *error = QStringLiteral("fault mode \"%1\": %2")
                     .arg(mode, needsArgument ? QStringLiteral("needs an argument after a colon")
                                              : QStringLiteral("takes no argument"));
        return false;
    }
    // Numeric modes only choose their target here. The shared check below runs before anything is
    // stored, so a bad number leaves the earlier setting as it was.
    int *count = nullptr;
    if (name == QLatin1String("login-refused")) {
        loginRefused = true;
    } else if (name == QLatin1String("no-finish")) {
        noFinish = true;
    } else if (name == QLatin1String("coalesce")) {
        coalesce = true;
    } else if (name == QLatin1String("silent")) {
        silent = true;
    } else if (name == QLatin1String("no-read")) {
        noRead = true;
    } else if (name == QLatin1String("trickle")) {
        count = &trickleMs;
    } else if (name == QLatin1String("stall-after")) {
        count = &stallAfter;
    } else if (name == QLatin1String("drop-after")) {
        count = &dropAfter;
    } else if (name == QLatin1String("err-after")) {
        count = &errAfter;
    } else if (name == QLatin1String("finish-early")) {
        count = &finishEarlyAfter;
    } else if (name == QLatin1String("slow")) {
        count = &replyDelayMs;
    } else if (name == QLatin1String("handshake-reply")) {
        handshakeReply = QByteArray::fromPercentEncoding(argument.toUtf8());
    } else if (name == QLatin1String("err-text")) {
        errText = QByteArray::fromPercentEncoding(argument.toUtf8());
    } else {
        *error = QStringLiteral("unknown fault mode \"%1\"").arg(mode);
        return false;
    }
    if (count) {
        const int value = countArgument(mode, colon);
        const bool blockCount = count != &replyDelayMs && count != &trickleMs;
        // Zero is allowed only for slow, where it means no delay. Blocks are counted from 1, and a
        // trickle interval of 0 would read as trickle being off.
        if (value < 0 || (count != &replyDelayMs && value == 0)) {
            *error = QStringLiteral("fault mode \"%1\": %2")
                         .arg(mode, blockCount ? QStringLiteral("K must be a number of blocks, 1 or more")
                                               : QStringLiteral("MS must be a number of milliseconds"));
            return false;
        }
        *count = value;
    }
    return true;
}

bool TcpSimulator::listen(const QHostAddress &address, QString *error)
{
    if (!isLoopback(address)) {
        *error = QStringLiteral("%1 is not a loopback address (127.0.0.0/8)").arg(address.toString());
        return false;
    }
    auto *server = new QTcpServer(this);
    if (!server->listen(address, DevicePort)) {
        *error = QStringLiteral("cannot listen on %1:%2: %3")
                     .arg(address.toString())
                     .arg(DevicePort)
                     .arg(server->errorString());
        delete server;
        return false;
    }
    connect(server, &QTcpServer::newConnection, this, [this, server] { acceptConnections(server); });
    // Keyed by the IPv4 value, by which setPresent() finds the server again. The server object
    // stays in the map while its device is away.
    servers.insert(address.toIPv4Address(), server);
    return true;
}

// Going away closes the listening socket but leaves open connections standing, marked so that they
// neither take in nor send anything. Coming back breaks them, as a restarted device no longer
// knows its old connections, and listens again. Call it with true only after false: a server that
// is still listening cannot listen a second time.
void TcpSimulator::setPresent(const QHostAddress &address, bool present)
{
    QTcpServer *server = servers.value(address.toIPv4Address());
    if (!server)
        return;
    const QString device = address.toString();
    // Collected first, because endSession() erases from the map that this loop walks.
    QList<QTcpSocket *> lost;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->device != device)
            continue;
        it->away = !present;
        if (present)
            lost.append(it.key());
    }
    if (!present) {
        server->close();
        return;
    }
    for (QTcpSocket *socket : qAsConst(lost)) {
        // abort() can end the session by itself through the disconnected signal; the call after it
        // then finds no session and does nothing.
        socket->abort();
        endSession(socket);
    }
    if (!server->listen(address, DevicePort))
        qCWarning(lcDevsim).noquote() << "cannot listen on" << device << "again:" << server->errorString();
}

void TcpSimulator::acceptConnections(QTcpServer *server)
{
    // One signal may stand for several waiting connections, so all of them are taken.
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        Session session;
        // setPresent() compares this text with its own address's toString(), so both have to be
        // written in the same form.
        session.device = server->serverAddress().toString();
        sessions.insert(socket, session);
        emit sessionStarted(QStringLiteral("pellmore-devsim: %1 connected, %2 sessions open")
                                .arg(session.device)
                                .arg(sessions.size()));
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { endSession(socket); });
        if (trickleMs > 0) {
            // Owned by the socket, so it stops when the socket is deleted. It writes directly,
            // past the outbox, since reply() drops every regular answer while trickle is on.
            auto *trickle = new QTimer(socket);
            connect(trickle, &QTimer::timeout, socket, [socket] {
                socket->write(".", 1);
                socket->flush();
            });
            trickle->start(trickleMs);
        }
        if (noRead) {
            // The kernel's buffers fill and the sender's writes stop going out.
            socket->setReadBufferSize(1);
            continue;
        }
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            auto it = sessions.find(socket);
            if (it == sessions.end())
                return;
            // Read even when the device is away, so the buffer is emptied; those bytes are then
            // discarded and do not count as received.
            const QByteArray bytes = socket->readAll();
            if (it->away)
                return;
            if (it->phase == Phase::Handshake) {
                it->handshake += bytes;
                readHandshake(socket, *it);
            } else {
                readData(socket, *it, bytes);
            }
        });
    }
}

// Returns 0 to 3: the header, then the two credentials. With a header of 40 bytes and 150 bytes in
// hand, (150 - 40) / 68 gives one credential, so two messages are complete. The cap of two keeps
// body bytes that follow from counting as credentials.
int TcpSimulator::completeHandshakeMessages(const Session &session) const
{
    if (session.headerLength < 0)
        return 0;
    const int credentials = (session.handshake.size() - session.headerLength) / CredentialLength;
    return 1 + qMin(2, credentials);
}

void TcpSimulator::readHandshake(QTcpSocket *socket, Session &session)
{
    // No framing: the header ends with the trailer, whose last "&" is followed by
    // fewer than 68 bytes, and credentials hold no "&". So whatever follows the
    // last "&" is the trailer's last field plus whole 68-byte credentials.
    if (session.headerLength < 0 && session.handshake.count(TrailerMark) >= TrailerMarks) {
        const int lastMark = session.handshake.lastIndexOf(TrailerMark);
        // With a last field of 6 bytes and one credential already behind it, `after` is 74, and 74
        // % 68 gives back the 6.
        const int after = session.handshake.size() - lastMark - 1;
        session.headerLength = lastMark + 1 + after % CredentialLength;
    }
    const int complete = completeHandshakeMessages(session);
    // Several messages may have come in one read, and each is answered in order: index 0 is the
    // header, 1 the user name, 2 the password. A refusal changes the phase, which stops the loop
    // before the next one.
    while (session.phase == Phase::Handshake && session.messagesAnswered < complete)
        answerHandshakeMessage(socket, session, session.messagesAnswered++);
    // Bytes beyond the second credential already belong to the body and are handed on, or they
    // would be lost to the block count.
    const int handshakeLength = session.headerLength + 2 * CredentialLength;
    if (session.phase == Phase::Data && session.handshake.size() > handshakeLength)
        readData(socket, session, session.handshake.mid(handshakeLength));
}

void TcpSimulator::answerHandshakeMessage(QTcpSocket *socket, Session &session, int index)
{
    QByteArray answer
        = handshakeReply.value_or(chip == 1 ? QByteArrayLiteral("OKHC") : QByteArrayLiteral("OK"));
    if (index == 0) {
        // At most ten digits, so the conversion to 64 bits cannot overflow, and no leading zeros:
        // "1024&" announces 1024 bytes, "01024&" is a bad header.
        static const QRegularExpression headerPattern(QStringLiteral("^([1-9][0-9]{0,9}|0)&"));
        const QRegularExpressionMatch match
            = headerPattern.match(QString::fromLatin1(session.handshake.left(session.headerLength)));
        const qint64 announced = match.hasMatch() ? match.captured(1).toLongLong() : -1;
        if (announced < 0
            || session.handshake.left(session.headerLength).count(TrailerMark) != TrailerMarks) {
            session.outcome = QStringLiteral("bad header");
            session.phase = Phase::Done;
            answer = errText;
        } else {
            session.announced = announced;
        }
    } else {
        // Holds nothing when no name or password was set; credentialAccepted() then checks the
        // form only.
        const std::optional<QString> &expected = index == 1 ? userName : password;
        if ((index == 1 && loginRefused)
            || !credentialAccepted(credentialMessage(session, index), expected)) {
            session.outcome = index == 1 ? QStringLiteral("login refused: user name")
                                         : QStringLiteral("login refused: password");
            session.phase = Phase::Done;
            answer = errText;
        } else if (index == 2) {
            session.phase = Phase::Data;
        }
    }
    if (!coalesce) {
        reply(socket, answer, HandshakeReplyGapMs);
        return;
    }
    // Held until the handshake is over, by success or by refusal, and then sent as one write.
    // pumpReplies() counts that as a single reply.
    session.heldReplies.append(answer);
    if (session.phase != Phase::Handshake) {
        reply(socket, session.heldReplies.join(), HandshakeReplyGapMs);
        session.heldReplies.clear();
    }
}

QByteArray TcpSimulator::credentialMessage(const Session &session, int index) const
{
    // The credentials lie back to back after the header: with a header of 40 bytes, index 1 starts
    // at 40 and index 2 at 108.
    return session.handshake.mid(session.headerLength + (index - 1) * CredentialLength, CredentialLength);
}

bool TcpSimulator::credentialAccepted(const QByteArray &message, const std::optional<QString> &expected) const
{
    static const QRegularExpression credentialPattern(QStringLiteral("^[0-9a-f]{64}[0-9]{4}$"));
    const QString text = QString::fromLatin1(message);
    // The form is checked even when no value is expected: 64 lower-case hex digits and four
    // decimal digits, which must not be 9999.
    if (!credentialPattern.match(text).hasMatch() || text.endsWith(QLatin1String("9999")))
        return false;
    if (!expected)
        return true;
    const QByteArray digest
        = QCryptographicHash::hash(expected->toUtf8(), QCryptographicHash::Sha256).toHex();
    // Only the first 64 characters are compared with the SHA-256 of the expected text; the last
    // four digits play no part here.
    return message.left(64) == digest;
}

void TcpSimulator::readData(QTcpSocket *socket, Session &session, const QByteArray &bytes)
{
    // Added in every phase, so that the closing line also counts what arrives after the outcome is
    // settled.
    session.received += bytes;
    // The tool sends its first block on the third handshake reply and each
    // further block on the reply to the one before: block k may arrive only
    // once k + 2 replies have been written.
    const qint64 allowed = qint64(qMax(0, session.repliesWritten - 2)) * BlockSize;
    if (!coalesce && session.received.size() > allowed)
        session.blockAhead = true;
    if (session.phase != Phase::Data)
        return;
    if (session.received.size() > session.announced) {
        session.outcome = QStringLiteral("received more than the %1 bytes announced").arg(session.announced);
        session.phase = Phase::Done;
        reply(socket, errText);
        return;
    }
    const int complete = completeBlocks(session);
    // The counter goes up before the call, so blocks are numbered from 1, as in the fault modes.
    // One read may complete several blocks; an answer that ends the session stops the loop.
    while (session.phase == Phase::Data && session.blocksAnswered < complete)
        answerBlock(socket, session, ++session.blocksAnswered);
}

int TcpSimulator::completeBlocks(const Session &session) const
{
    // Once the whole body is in, a short last block counts as complete, hence the rounding up. A
    // body of two and a half blocks gives 2 until its last byte arrives, then 3.
    if (session.received.size() == session.announced)
        return int((session.announced + BlockSize - 1) / BlockSize);
    return session.received.size() / BlockSize;
}

void TcpSimulator::answerBlock(QTcpSocket *socket, Session &session, int block)
{
    // The faults come before the test for the end of the body, so one that names the last block
    // replaces the normal finish. If two name the same block, the first in this chain wins.
    if (block == dropAfter) {
        // Outcome and phase are set before the disconnect, because closing may lead straight to
        // endSession(), which reports them.
        session.outcome = QStringLiteral("dropped the connection after %1 blocks").arg(block);
        session.phase = Phase::Done;
        socket->disconnectFromHost();
    } else if (block == errAfter) {
        session.outcome = QStringLiteral("answered block %1 with ERR").arg(block);
        session.phase = Phase::Done;
        reply(socket, errText);
    } else if (block == stallAfter) {
        session.outcome = QStringLiteral("stopped answering after %1 blocks").arg(block);
        session.phase = Phase::Done;
    } else if (block == finishEarlyAfter) {
        session.outcome = QStringLiteral("answered block %1 with FINISH").arg(block);
        session.phase = Phase::Done;
        reply(socket, QByteArrayLiteral("FINISH"));
    } else if (session.received.size() == session.announced) {
        finishBody(socket, session);
    } else {
        reply(socket, QByteArrayLiteral("OK"));
    }
}

void TcpSimulator::finishBody(QTcpSocket *socket, Session &session)
{
    session.phase = Phase::Done;
    reply(socket, QByteArrayLiteral("OK"));
    session.outcome
        = noFinish ? QStringLiteral("body complete, FINISH withheld") : QStringLiteral("upgraded");
    if (!saveDir.isEmpty()) {
        QSaveFile file(QDir(saveDir).filePath(session.device + QStringLiteral(".bin")));
        // QSaveFile replaces the target only on commit(), so a failed write leaves an earlier
        // image untouched. A failure shows in the outcome and does not hold back FINISH.
        if (file.open(QIODevice::WriteOnly) && file.write(session.received) == session.received.size()
            && file.commit()) {
            session.outcome += QStringLiteral(", saved to ") + file.fileName();
        } else {
            session.outcome += QStringLiteral(", cannot save to ") + file.fileName();
        }
    }
    if (!noFinish)
        reply(socket, QByteArrayLiteral("FINISH"), FinishDelayMs, true);
}

void TcpSimulator::reply(QTcpSocket *socket, const QByteArray &bytes, int gapMs, bool upgradeDone)
{
    auto it = sessions.find(socket);
    // Only the answer is dropped. The caller has already moved the session on, so a silent device
    // still follows the upload and reports it.
    if (it == sessions.end() || it->away || silent || trickleMs > 0)
        return;
    it->outbox.append({clock.elapsed() + replyDelayMs, gapMs, bytes, upgradeDone});
    pumpReplies(socket);
}

// Writes what is due and sets a timer for the first entry that is not. The flag allows one timer
// per session, so a reply queued meanwhile just waits its turn and the order is kept.
void TcpSimulator::pumpReplies(QTcpSocket *socket)
{
    auto it = sessions.find(socket);
    if (it == sessions.end() || it->pumpScheduled)
        return;
    while (!it->outbox.isEmpty()) {
        const Session::Outgoing &next = it->outbox.constFirst();
        const qint64 now = clock.elapsed();
        // An entry waits for its own delay and for its gap after the previous write. Due at 980
        // with a gap of 50 after a write at 1000, it goes out at 1050.
        const qint64 earliest = it->lastWriteAt < 0 ? next.due : qMax(next.due, it->lastWriteAt + next.gapMs);
        if (now < earliest) {
            it->pumpScheduled = true;
            // The socket is the timer's context, so the call is dropped once the socket is
            // deleted. Until then the session may already be gone, so it is looked up again.
            QTimer::singleShot(int(earliest - now), Qt::PreciseTimer, socket, [this, socket] {
                auto session = sessions.find(socket);
                if (session == sessions.end())
                    return;
                session->pumpScheduled = false;
                pumpReplies(socket);
            });
            return;
        }
        // Copied because `next` refers to the entry that removeFirst() takes away.
        const bool upgradeDone = next.upgradeDone;
        bool written = false;
        // An entry that can no longer be sent is still removed, but it neither counts as a reply
        // nor reports an upgrade.
        if (socket->state() == QAbstractSocket::ConnectedState && !it->away) {
            socket->write(next.bytes);
            socket->flush();
            ++it->repliesWritten;
            written = true;
        }
        it->lastWriteAt = now;
        it->outbox.removeFirst();
        if (written && upgradeDone) {
            emit upgraded(QHostAddress(it->device));
            // A receiver of upgraded() may end sessions, which would leave the old iterator
            // dangling, so the session is looked up anew.
            it = sessions.find(socket);
            if (it == sessions.end())
                return;
        }
    }
}

void TcpSimulator::endSession(QTcpSocket *socket)
{
    const auto it = sessions.constFind(socket);
    // A session can be ended twice, by setPresent() and by the socket's own signal; the second
    // call stops here, so it is counted and reported once.
    if (it == sessions.cend())
        return;
    // Described before the erase, which destroys the session. The socket is deleted later, since
    // this may be running inside one of its own signals.
    const QString line = describe(*it);
    sessions.erase(it);
    socket->deleteLater();
    ++finishedSessions;
    emit sessionEnded(line);
}

QString TcpSimulator::describe(const Session &session) const
{
    QString outcome = session.outcome;
    // No outcome was recorded, so the connection closed before the simulator settled one; the
    // phase tells how far it had come.
    if (outcome.isEmpty()) {
        outcome = session.phase == Phase::Handshake
                      ? QStringLiteral("closed by the tool during the handshake")
                      : QStringLiteral("closed by the tool before the end");
    }
    const QString announced
        = session.announced < 0 ? QStringLiteral("?") : QString::number(session.announced);
    if (session.blockAhead)
        outcome += QStringLiteral(", a block came before the reply it waits for");
    return QStringLiteral("%1: %2; received %3 of %4 bytes, chip %5")
        .arg(session.device, outcome)
        .arg(session.received.size())
        .arg(announced)
        .arg(chip);
}
