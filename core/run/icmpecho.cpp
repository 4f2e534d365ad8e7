#include "core/run/icmpecho.h"

#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"
#include "core/run/pingprobe.h"

#include <QtEndian>

#include <algorithm>
#include <chrono>
#include <memory>

#ifdef Q_OS_WIN
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// What each echo carries after its header; devices send it back unread.
constexpr char EchoPayload[] = "pellmore-watch";
constexpr int EchoPayloadBytes = sizeof(EchoPayload) - 1;

#ifndef Q_OS_WIN
constexpr int IcmpHeaderBytes = 8;
constexpr quint8 IcmpEchoReply = 0;
constexpr quint8 IcmpEchoRequest = 8;
// A reply is read only as far as its header; a longer one is cut short.
constexpr int ReplyReadBytes = 512;

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The errors of socket() that mean the system does not let this user have an
// ICMP datagram socket (ping_group_range) or has none at all.
bool isRefusal(int error)
{
    return error == EACCES || error == EPERM || error == EPROTONOSUPPORT || error == EAFNOSUPPORT;
}

// The sequence of an echo reply as a ping socket hands it over: the ICMP
// header first, no IP header. The kernel has already checked the identifier.
bool readEchoReply(const quint8 *data, qint64 size, quint16 *sequence)
{
    if (size < IcmpHeaderBytes || data[0] != IcmpEchoReply || data[1] != 0)
        return false;
    *sequence = qFromBigEndian<quint16>(data + 6);
    return true;
}
#endif

} // namespace

IcmpEcho::IcmpEcho() = default;

IcmpEcho::Probe IcmpEcho::watchProbe(const Probe &pingCommand)
{
    using Function = bool (*)(const QString &);
    const Function *function = pingCommand.target<Function>();
    if (!function || *function != &PingProbe::answers)
        return pingCommand;
    auto echo = std::make_shared<IcmpEcho>();
    return [echo](const QString &address) { return echo->answers(address); };
}

void IcmpEcho::setSocketError(int error)
{
    const std::lock_guard<std::mutex> lock(mutex);
    socketError = error;
}

bool IcmpEcho::answers(const QString &address, int timeoutMs)
{
    const std::optional<quint32> value = Ipv4Address::toValue(address);
    if (!value) {
        qCWarning(lcWorker) << "Not probing" << address << "- not a dotted-decimal IPv4 address";
        return false;
    }
    bool open = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        open = openSocket();
    }
    if (!open)
        return PingProbe::answers(address);
    return socketAnswers(*value, qMax(0, timeoutMs));
}

#ifdef Q_OS_WIN

IcmpEcho::~IcmpEcho()
{
    for (void *handle : qAsConst(allHandles))
        IcmpCloseHandle(handle);
}

bool IcmpEcho::openSocket()
{
    if (state == State::Untried) {
        HANDLE handle = socketError == 0 ? IcmpCreateFile() : INVALID_HANDLE_VALUE;
        if (handle == INVALID_HANDLE_VALUE) {
            qCDebug(lcWorker) << "No ICMP handle (error"
                              << (socketError == 0 ? int(GetLastError()) : socketError)
                              << "): the reboot watch asks the ping command";
            state = State::Refused;
        } else {
            allHandles.append(handle);
            idleHandles.append(handle);
            state = State::Open;
        }
    }
    return state == State::Open;
}

void *IcmpEcho::takeHandle()
{
    if (!idleHandles.isEmpty())
        return idleHandles.takeLast();
    HANDLE handle = IcmpCreateFile();
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    allHandles.append(handle);
    return handle;
}

void IcmpEcho::returnHandle(void *handle)
{
    const std::lock_guard<std::mutex> lock(mutex);
    idleHandles.append(handle);
}

// IcmpSendEcho2 without an event waits for its reply on the handle, and
// requests that shared a handle might wait for each other: each request
// takes a handle no other one is using, so there are as many handles as
// requests at the same moment, never one per look.
bool IcmpEcho::socketAnswers(quint32 address, int timeoutMs)
{
    void *handle = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        handle = takeHandle();
    }
    if (!handle)
        return PingProbe::answers(Ipv4Address::fromValue(address));
    // Room for one reply, its data, an ICMP error's 8 bytes and the status
    // block that IcmpSendEcho2 also writes there.
    QByteArray reply(int(sizeof(ICMP_ECHO_REPLY)) + EchoPayloadBytes + 8 + 64, '\0');
    char request[EchoPayloadBytes];
    std::copy(EchoPayload, EchoPayload + EchoPayloadBytes, request);
    const IPAddr target = qToBigEndian<quint32>(address);
    const DWORD replies
        = IcmpSendEcho2(handle, nullptr, nullptr, nullptr, target, request, WORD(EchoPayloadBytes), nullptr,
                        reply.data(), DWORD(reply.size()), DWORD(timeoutMs));
    returnHandle(handle);
    // A router's "destination unreachable" is a reply too, but from the router
    // and without success.
    const auto *echo = reinterpret_cast<const ICMP_ECHO_REPLY *>(reply.constData());
    const bool answered = replies > 0 && echo->Status == IP_SUCCESS && echo->Address == target;
    qCDebug(lcWorker) << "Echo to" << Ipv4Address::fromValue(address)
                      << (answered ? "answered" : "no answer");
    return answered;
}

#else

IcmpEcho::~IcmpEcho()
{
    if (receiver.joinable()) {
        stopping = true;
        const char wake = 0;
        if (::write(wakeFds[1], &wake, 1) < 0)
            qCDebug(lcWorker) << "ICMP receiver not woken:" << errorText(errno);
        receiver.join();
    }
    for (const int fd : {socketFd, wakeFds[0], wakeFds[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool IcmpEcho::openSocket()
{
    if (state != State::Untried)
        return state == State::Open && receiving;
    state = State::Refused;
    if (socketError == 0)
        socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (socketFd < 0) {
        const int error = socketError == 0 ? errno : socketError;
        if (isRefusal(error))
            qCDebug(lcWorker).noquote()
                << "The system refuses an ICMP datagram socket (" + errorText(error)
                       + ", see net.ipv4.ping_group_range): the reboot watch asks the ping command";
        else
            qCWarning(lcWorker).noquote()
                << "No ICMP socket (" + errorText(error) + "): the reboot watch asks the ping command";
        return false;
    }
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcWorker).noquote()
            << "No ICMP receiver (" + errorText(errno) + "): the reboot watch asks the ping command";
        return false;
    }
    state = State::Open;
    receiving = true;
    receiver = std::thread([this] { receiveReplies(); });
    return true;
}

quint16 IcmpEcho::takeSequence()
{
    // Far fewer requests wait at once than there are sequences.
    while (requests.contains(nextSequence))
        ++nextSequence;
    return nextSequence++;
}

bool IcmpEcho::socketAnswers(quint32 address, int timeoutMs)
{
    const QString shown = Ipv4Address::fromValue(address);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex);
    const quint16 sequence = takeSequence();
    requests.insert(sequence, Request {address, false});
    const auto settled = [this, sequence] { return requests.value(sequence).answered || !receiving; };
    for (;;) {
        lock.unlock();
        const Sent sent = sendEcho(address, sequence);
        lock.lock();
        if (sent == Sent::Refused)
            break;
        const Clock::time_point resendAt
            = std::min(deadline, Clock::now() + std::chrono::milliseconds(ResendIntervalMs));
        if (replied.wait_until(lock, resendAt, settled) || Clock::now() >= deadline)
            break;
    }
    const bool answered = requests.take(sequence).answered;
    const bool lost = !receiving;
    lock.unlock();
    if (!answered && lost)
        return PingProbe::answers(shown);
    qCDebug(lcWorker) << "Echo to" << shown << (answered ? "answered" : "no answer");
    return answered;
}

IcmpEcho::Sent IcmpEcho::sendEcho(quint32 address, quint16 sequence) const
{
    // Type, code, checksum, identifier, sequence: the kernel fills in the
    // checksum and the socket's own identifier.
    quint8 packet[IcmpHeaderBytes + EchoPayloadBytes] = {IcmpEchoRequest};
    qToBigEndian<quint16>(sequence, packet + 6);
    std::copy(EchoPayload, EchoPayload + EchoPayloadBytes, packet + IcmpHeaderBytes);
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(address);
    const ssize_t sent = ::sendto(socketFd, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr *>(&target), sizeof target);
    if (sent >= 0)
        return Sent::Sent;
    const int error = errno;
    // A full queue is no answer from the network; the next interval sends again.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR)
        return Sent::Again;
    // "No route to host" and the like: what ping reports for a device whose
    // address the network does not reach right now.
    qCDebug(lcWorker).noquote() << "Echo to" << Ipv4Address::fromValue(address)
                                << "not sent:" << errorText(error);
    return Sent::Refused;
}

void IcmpEcho::receiveReplies()
{
    pollfd watched[2] = {{socketFd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
    bool readable = true;
    while (readable && !stopping) {
        const int ready = ::poll(watched, 2, ReceiverWakeMs);
        if (ready < 0 && errno != EINTR) {
            qCWarning(lcWorker).noquote() << "ICMP replies cannot be awaited (" + errorText(errno)
                                                 + "): the reboot watch asks the ping command";
            readable = false;
        } else if (ready > 0 && watched[0].revents != 0) {
            readable = readPending();
        }
    }
    const std::lock_guard<std::mutex> lock(mutex);
    receiving = false;
    replied.notify_all();
}

bool IcmpEcho::readPending()
{
    for (;;) {
        quint8 datagram[ReplyReadBytes];
        sockaddr_in from {};
        socklen_t fromSize = sizeof from;
        const ssize_t size = ::recvfrom(socketFd, datagram, sizeof datagram, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr *>(&from), &fromSize);
        if (size < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
                return true;
            // An error the network reported for an earlier echo is taken by
            // this read; the socket itself stays usable.
            if (error == EHOSTUNREACH || error == ENETUNREACH || error == ECONNREFUSED || error == EPROTO)
                continue;
            qCWarning(lcWorker).noquote() << "ICMP replies cannot be read (" + errorText(error)
                                                 + "): the reboot watch asks the ping command";
            return false;
        }
        quint16 sequence = 0;
        if (!readEchoReply(datagram, size, &sequence) || from.sin_family != AF_INET)
            continue;
        const quint32 source = ntohl(from.sin_addr.s_addr);
        const std::lock_guard<std::mutex> lock(mutex);
        const auto request = requests.find(sequence);
        // A late reply to a request that has ended, or a reply from anyone but
        // the device asked, proves nothing about the device.
        if (request == requests.end() || request->address != source)
            continue;
        request->answered = true;
        replied.notify_all();
    }
}

#endif
