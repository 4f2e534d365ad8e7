#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class QTcpServer;
class QTcpSocket;

// Behaves like a fleet of "UPGRADE SAFELY" devices on loopback addresses: one
// reply per handshake message, one "OK" per block, "FINISH" a moment after the
// last block, and a set of faults a real device shows now and then.
class TcpSimulator : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 DevicePort = 30966;
    static constexpr int BlockSize = 1024;
    static constexpr int CredentialLength = 68;
    // The tool tells replies apart only by the time between them. A real device
    // flashes before it answers "FINISH", and its handshake replies are spaced
    // by its own processing; keeping these gaps even when this process was
    // held up keeps two replies from reaching the tool in one read.
    static constexpr int FinishDelayMs = 50;
    static constexpr int HandshakeReplyGapMs = 30;

    explicit TcpSimulator(QObject *parent = nullptr);
    ~TcpSimulator() override;

    // Text for --help: one line per fault mode.
    static QString faultHelp();

    void setChip(int chip);
    // Unset, any well-formed credential is accepted.
    void setUserName(const QString &name);
    void setPassword(const QString &password);
    // Complete bodies are saved there as ADDRESS.bin.
    void setSaveDir(const QString &dir);
    // Whether the mode (the name before any colon) is one of this simulator's.
    static bool knowsFault(const QString &mode);
    // False (with the reason) for an unknown mode or a bad argument.
    bool addFault(const QString &mode, QString *error);
    // Only loopback addresses are served.
    bool listen(const QHostAddress &address, QString *error);
    // A device that is away accepts no connection and answers nothing on the
    // ones it had; once back, it has forgotten them (they are reset).
    void setPresent(const QHostAddress &address, bool present);

    int sessionCount() const { return finishedSessions; }

signals:
    // One line per session, when its connection ends.
    void sessionEnded(const QString &line);
    // One line per connection accepted, with the number of sessions open now.
    void sessionStarted(const QString &line);
    // FINISH has been written for a complete body: the device restarts on its new image.
    void upgraded(const QHostAddress &device);

private:
    enum class Phase { Handshake, Data, Done };
    struct Session
    {
        QString device;
        Phase phase = Phase::Handshake;
        // The device went away: nothing more is read or answered.
        bool away = false;
        QByteArray handshake;
        int headerLength = -1;
        int messagesAnswered = 0;
        qint64 announced = -1;
        QByteArray received;
        int blocksAnswered = 0;
        QString outcome;
        QList<QByteArray> heldReplies;
        struct Outgoing
        {
            qint64 due;
            int gapMs;
            QByteArray bytes;
            // The FINISH that ends an upgrade.
            bool upgradeDone = false;
        };
        QList<Outgoing> outbox;
        qint64 lastWriteAt = -1;
        bool pumpScheduled = false;
        // Replies written so far, and whether data came before the reply it waits for.
        int repliesWritten = 0;
        bool blockAhead = false;
    };

    void acceptConnections(QTcpServer *server);
    void readHandshake(QTcpSocket *socket, Session &session);
    int completeHandshakeMessages(const Session &session) const;
    void answerHandshakeMessage(QTcpSocket *socket, Session &session, int index);
    bool credentialAccepted(const QByteArray &message, const std::optional<QString> &expected) const;
    QByteArray credentialMessage(const Session &session, int index) const;
    void readData(QTcpSocket *socket, Session &session, const QByteArray &bytes);
    void answerBlock(QTcpSocket *socket, Session &session, int block);
    int completeBlocks(const Session &session) const;
    void finishBody(QTcpSocket *socket, Session &session);
    // Queues a reply: due after the configured delay, and at least gapMs after
    // the previous reply has actually been written.
    void reply(QTcpSocket *socket, const QByteArray &bytes, int gapMs = 0, bool upgradeDone = false);
    void pumpReplies(QTcpSocket *socket);
    void endSession(QTcpSocket *socket);
    QString describe(const Session &session) const;

    int chip = 0;
    std::optional<QString> userName;
    std::optional<QString> password;
    QString saveDir;

    // Faults.
    bool loginRefused = false;
    int dropAfter = -1;
    int errAfter = -1;
    int finishEarlyAfter = -1;
    bool noFinish = false;
    int replyDelayMs = 0;
    bool coalesce = false;
    bool silent = false;
    bool noRead = false;
    int trickleMs = 0;
    int stallAfter = -1;
    std::optional<QByteArray> handshakeReply;
    QByteArray errText = QByteArrayLiteral("ERR");

    QElapsedTimer clock;
    QHash<quint32, QTcpServer *> servers;
    QHash<QTcpSocket *, Session> sessions;
    int finishedSessions = 0;
};
