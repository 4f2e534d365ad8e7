#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Asks devices whether they answer an ICMP echo, all of them through one ICMP
// socket: on Linux an unprivileged datagram socket (as far as
// net.ipv4.ping_group_range allows), on Windows the ICMP handles of
// IcmpSendEcho2. A reboot watch that looks at hundreds of devices every
// second thus costs one socket and one receiving thread, where the ping
// command costs a process per look. Each request carries a sequence of its
// own; on Linux one thread receives every reply and hands it to the request
// whose sequence and address it carries, and ignores any other. Where the
// system refuses the socket, the ping command (PingProbe) answers instead.
// The socket opens with the first request and closes with the object.
// answers() may be called from any number of threads at once.
class IcmpEcho final
{
public:
    using Probe = std::function<bool(const QString &address)>;

    // The ping command's bound on one probe (PingProbe::arguments).
    static constexpr int ReplyWaitMs = 2000;
    // Until the reply or the end of the wait, the echo goes out again this
    // often, as ping -i 0.2 does: a lost echo costs one interval, not the probe.
    static constexpr int ResendIntervalMs = 200;
    // The receiving thread looks whether it should end at least this often,
    // should its wake-up be lost.
    static constexpr int ReceiverWakeMs = 1000;

    IcmpEcho();
    ~IcmpEcho();
    IcmpEcho(const IcmpEcho &) = delete;
    IcmpEcho &operator=(const IcmpEcho &) = delete;

    // Any thread. Blocks until the device at address answers an echo or
    // timeoutMs has passed. An echo the network refuses at once (no route to
    // the address) is no answer at once. Not a dotted-decimal IPv4 address:
    // no answer, nothing sent.
    bool answers(const QString &address, int timeoutMs = ReplyWaitMs);

    // The ping look of a reboot watch: when pingCommand is the system's ping
    // command (PingProbe::answers), an IcmpEcho of its own that lives as long
    // as the probe does; any other probe (a test's) is kept as it is. The
    // check before each transfer stays with the ping command.
    static Probe watchProbe(const Probe &pingCommand);

    // Test seam: the socket is refused as if the system had failed it with
    // this error (errno on Linux; any value but 0 on Windows). Before the
    // first request only.
    void setSocketError(int error);

private:
    enum class State { Untried, Open, Refused };

    // Under mutex: opens the socket on the first call; false when the ping
    // command answers instead.
    bool openSocket();
    bool socketAnswers(quint32 address, int timeoutMs);

#ifdef Q_OS_WIN
    // Under mutex: a handle no other request uses, to be handed back.
    void *takeHandle();
    void returnHandle(void *handle);

    QVector<void *> idleHandles; // guarded by mutex
    QVector<void *> allHandles; // guarded by mutex
#else
    enum class Sent { Sent, Again, Refused };

    struct Request
    {
        quint32 address = 0;
        bool answered = false;
    };

    Sent sendEcho(quint32 address, quint16 sequence) const;
    void receiveReplies();
    // Reads what the socket holds; false when it cannot be read any more.
    bool readPending();
    // Under mutex: a sequence no request waiting uses.
    quint16 takeSequence();

    int socketFd = -1; // set once under mutex, then only read
    int wakeFds[2] = {-1, -1}; // a pipe that ends the receiver's wait
    std::thread receiver;
    std::atomic<bool> stopping {false};
    bool receiving = false; // guarded by mutex
    QHash<quint16, Request> requests; // waiting for their reply, by sequence; guarded by mutex
    quint16 nextSequence = 0; // guarded by mutex
#endif

    std::mutex mutex;
    std::condition_variable replied;
    State state = State::Untried; // guarded by mutex
    int socketError = 0; // forced by the test seam; guarded by mutex
};
