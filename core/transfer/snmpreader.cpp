/*
 * Reads one text value from a device with an SNMP GET and turns each way it can end into a status
 * and a message for an operator. readText() checks the address, OID and settings before any
 * traffic, sets one deadline for the whole read and runs a Read, which opens its own session, for
 * v3 first learns the engine ID and leases the user, and then sends the GET. Session calls are
 * made under the lock of NetSnmpLibrary, but the wait in select() is not, so reads can overlap.
 * onExchange() records in an Exchange what came back, and Read works out the Reply from that.
 */
#include "core/transfer/snmpreader.h"

#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"
#include "core/transfer/netsnmplibrary.h"
#include "core/transfer/snmpuserleases.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QStringList>
#include <QTextCodec>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <string.h> // explicit_bzero

// net-snmp's headers come last: their macros are not for Qt's headers.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <net-snmp/library/large_fd_set.h>

#ifdef Q_OS_WIN
#include <windows.h> // SecureZeroMemory
#endif

namespace {

using Status = SnmpReader::Reply::Status;
using Clock = SnmpUserLeases::Clock;
using Lock = std::lock_guard<std::mutex>;

// The read's own limit lies this far beyond net-snmp's last timeout, so that
// the library's verdict comes first; the limit only ends a wait it lets run on.
constexpr int DeadlineSlackMs = 200;
// Counts the text after escaping; the quotes and the dots of a cut come on top, so quoted()
// returns at most 60 + 3 + 2 = 65 characters.
constexpr int MaxQuotedChars = 60;
constexpr int MaxLogChars = 200;
constexpr quint64 MaxArc = 0xffffffffULL; // RFC 2578: a sub-identifier is 32 bits

SnmpReader::Reply failure(Status status, const QString &error)
{
    SnmpReader::Reply reply;
    reply.status = status;
    reply.error = error;
    return reply;
}

// Format characters count as hidden too: a right-to-left override, for one, would reorder a log
// line without being visible. Plain spaces are not among these categories and stay as they are.
bool isHidden(uint codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString escaped(uint codePoint)
{
    switch (codePoint) {
    case '\n':
        return QStringLiteral("\\n");
    case '\r':
        return QStringLiteral("\\r");
    case '\t':
        return QStringLiteral("\\t");
    default:
        break;
    }
    if (codePoint < 0x100)
        return QStringLiteral("\\x%1").arg(codePoint, 2, 16, QLatin1Char('0'));
    return QStringLiteral("\\u%1").arg(codePoint, 4, 16, QLatin1Char('0'));
}

// Control and other invisible characters escaped, cut at maxChars without
// splitting an escape or a surrogate pair; *cut tells whether it was.
QString printable(const QString &text, int maxChars, bool *cut = nullptr)
{
    QString result;
    int i = 0;
    while (i < text.size()) {
        // The bound on i + 1 keeps the look ahead inside the text; a surrogate without its partner
        // is handled as a single unit.
        const bool pair
            = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const uint codePoint
            = pair ? QChar::surrogateToUcs4(text.at(i), text.at(i + 1)) : text.at(i).unicode();
        const QString piece = isHidden(codePoint) ? escaped(codePoint) : text.mid(i, pair ? 2 : 1);
        // A piece goes in whole or not at all: with 58 of 60 characters used, a \x1b would make
        // 62, so the text ends at 58. Leaving the loop here keeps i short of the end, which is how
        // *cut becomes true.
        if (result.size() + piece.size() > maxChars)
            break;
        result += piece;
        i += pair ? 2 : 1;
    }
    if (cut)
        *cut = i < text.size();
    return result;
}

QString quoted(const QString &text)
{
    bool cut = false;
    const QString shown = printable(text, MaxQuotedChars, &cut);
    return QLatin1Char('\'') + shown + (cut ? QStringLiteral("...") : QString()) + QLatin1Char('\'');
}

// An OCTET STRING as text: UTF-8 where the bytes are valid UTF-8, otherwise
// Latin-1, where every byte is a character. Trailing NUL bytes, which agents
// that keep C strings send along, are no part of the text.
QString octetText(QByteArray bytes)
{
    // A value made of NUL bytes alone ends up as an empty text.
    while (bytes.endsWith('\0'))
        bytes.chop(1);
    QTextCodec::ConverterState state;
    // The state shows both ways of not being UTF-8: impossible bytes count as invalidChars, a
    // sequence broken off at the end as remainingChars. The bytes "caf" and 0xE9 leave one
    // remaining byte, so they are read again as Latin-1 and give "café".
    const QString utf8 = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    const QString text
        = state.invalidChars == 0 && state.remainingChars == 0 ? utf8 : QString::fromLatin1(bytes);
    return printable(text, SnmpReader::MaxValueChars);
}

QString triesText(const SnmpProfile &profile)
{
    // The first send is a try as well: 1 retry at 1000 ms reads "2 tries of 1 s", 0 retries at
    // 1500 ms reads "1 try of 1500 ms".
    const int tries = profile.retries + 1;
    const QString each = profile.timeoutMs % 1000 == 0 ? QStringLiteral("%1 s").arg(profile.timeoutMs / 1000)
                                                       : QStringLiteral("%1 ms").arg(profile.timeoutMs);
    return QStringLiteral("%1 %2 of %3").arg(tries).arg(tries == 1 ? "try" : "tries", each);
}

// RFC 3416 error-status names.
QString errorStatusName(long status)
{
    // Indexed by the status itself, so the order must not change: 5 gives genErr, 18 gives
    // inconsistentName, and 19 falls through to the plain number.
    static const char *const names[] = {"noError",
                                        "tooBig",
                                        "noSuchName",
                                        "badValue",
                                        "readOnly",
                                        "genErr",
                                        "noAccess",
                                        "wrongType",
                                        "wrongLength",
                                        "wrongEncoding",
                                        "wrongValue",
                                        "noCreation",
                                        "inconsistentValue",
                                        "resourceUnavailable",
                                        "commitFailed",
                                        "undoFailed",
                                        "authorizationError",
                                        "notWritable",
                                        "inconsistentName"};
    if (status >= 0 && status < long(sizeof names / sizeof names[0]))
        return QString::fromLatin1(names[status]);
    return QStringLiteral("error-status %1").arg(status);
}

// Serves the refusal of values that are not text, so OCTET STRING and the exception types, which
// fromValue() handles before, have no name here.
QString typeName(u_char type)
{
    switch (type) {
    case ASN_INTEGER:
        return QStringLiteral("INTEGER");
    case ASN_BIT_STR:
        return QStringLiteral("BIT STRING");
    case ASN_NULL:
        return QStringLiteral("NULL");
    case ASN_OBJECT_ID:
        return QStringLiteral("OBJECT IDENTIFIER");
    case ASN_IPADDRESS:
        return QStringLiteral("IpAddress");
    case ASN_COUNTER:
        return QStringLiteral("Counter32");
    case ASN_GAUGE:
        return QStringLiteral("Gauge32");
    case ASN_TIMETICKS:
        return QStringLiteral("TimeTicks");
    case ASN_OPAQUE:
        return QStringLiteral("Opaque");
    case ASN_COUNTER64:
        return QStringLiteral("Counter64");
    default:
        return QStringLiteral("type 0x%1").arg(uint(type), 2, 16, QLatin1Char('0'));
    }
}

// Writes no leading dot and no leading zeros, so two OIDs are equal exactly when their texts are;
// fromResponse() relies on that. The cast evens out the width of net-snmp's oid type, which
// differs between platforms.
QString oidText(const oid *arcs, size_t count)
{
    QStringList parts;
    for (size_t i = 0; i < count; ++i)
        parts << QString::number(quint64(arcs[i]));
    return parts.join(QLatin1Char('.'));
}

// Reads a dotted numeric OID strictly. *arcs is written only after the whole text has passed, so a
// refused text leaves the caller's vector alone. Both pointers may be null; isNumericOid() passes
// no arcs because it wants the verdict alone.
bool readOid(const QString &text, std::vector<oid> *arcs, QString *error)
{
    const auto refuse = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("OID %1 %2").arg(quoted(text), why);
        return false;
    };
    QString body = text;
    // Only one leading dot is dropped: ".1.3" reads as 1.3, while "..1.3" keeps an empty first
    // number and is refused below.
    if (body.startsWith(QLatin1Char('.')))
        body.remove(0, 1);
    if (body.isEmpty())
        return refuse(QStringLiteral("is empty"));
    const QStringList parts = body.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return refuse(QStringLiteral("has fewer than 2 numbers"));
    if (parts.size() > MAX_OID_LEN)
        return refuse(QStringLiteral("has more than %1 numbers").arg(MAX_OID_LEN));
    std::vector<oid> read;
    for (const QString &part : parts) {
        if (part.isEmpty())
            return refuse(QStringLiteral("has an empty number between dots"));
        // Compared with the ASCII digits because QChar::isDigit() also accepts the digits of other
        // scripts.
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return refuse(QStringLiteral("is not numeric (digits and dots, as in 1.3.6.1.2.1.1.1.0)"));
        // Keeps one spelling per OID: "1.3.06" is refused, a number that is just "0" passes.
        if (part.size() > 1 && part.startsWith(QLatin1Char('0')))
            return refuse(QStringLiteral("has a number with a leading zero"));
        bool fits = false;
        // The largest arc, 4294967295, has 10 digits, and 10 digits cannot overflow a quint64. A
        // longer number is not converted, so fits stays false and it gets the same refusal as
        // 4294967296, which converts but exceeds MaxArc.
        const quint64 value = part.size() <= 10 ? part.toULongLong(&fits) : 0;
        if (!fits || value > MaxArc)
            return refuse(QStringLiteral("has a number above %1").arg(MaxArc));
        read.push_back(oid(value));
    }
    // X.690: the first two numbers share one encoded arc.
    if (read[0] > 2)
        return refuse(QStringLiteral("starts with %1, not 0, 1 or 2").arg(quint64(read[0])));
    // The shared arc is 40 times the first number plus the second, so 1.39 becomes 79 and 2.0
    // becomes 80. Without this limit 1.40 would also become 80 and could not be told from 2.0.
    if (read[0] < 2 && read[1] > 39)
        return refuse(QStringLiteral("has a second number above 39 under %1").arg(quint64(read[0])));
    if (arcs)
        *arcs = std::move(read);
    return true;
}

// Stands for the v3 keys when the lease is acquired, so that the passphrases themselves are not
// handed over. It covers the authentication protocol too, since the same passphrase makes another
// key under another hash.
QByteArray keyFingerprint(const SnmpProfile &profile)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &part :
         {SnmpProfile::authName(profile.auth), profile.authPassphrase, profile.privPassphrase}) {
        const QByteArray bytes = part.toUtf8();
        // The length in front keeps the parts apart: "ab" and "c" are hashed as 2:ab1:c, "a" and
        // "bc" as 1:a2:bc, where joining alone would give abc for both.
        hash.addData(QByteArray::number(bytes.size()) + ':');
        hash.addData(bytes);
    }
    return hash.result();
}

// What came back for one request. net-snmp may take a callback's magic for
// its own synch_state and clear `waiting` (after a notInTimeWindow report
// that used up the retries), so that comes first.
struct Exchange
{
    // waiting is the loop condition of Read::exchange(), and reqid is what onExchange() compares a
    // response with.
    synch_state synch {};
    netsnmp_pdu *reply = nullptr; // a clone, freed under the lock
    int report = 0; // SNMPERR_* of the last report
    bool timedOut = false;
    bool failed = false;
    bool securityError = false;
    // Cleared by waitOnce() before it reads a datagram and set by onExchange(), so a datagram that
    // led to no callback can be counted as stray.
    bool called = false;
    bool answered = false; // a response came, even if it was not kept
    int strayDatagrams = 0;
};

// Runs inside net-snmp calls that exchange() and waitOnce() make with the library lock held, so it
// must not take that lock: a std::mutex locked twice by one thread would hang or worse. Clearing
// synch.waiting ends the wait; the return value tells net-snmp whether the request is dealt with.
int onExchange(int operation, netsnmp_session *, int requestId, netsnmp_pdu *pdu, void *magic)
{
    auto *exchange = static_cast<Exchange *>(magic);
    exchange->called = true;
    switch (operation) {
    case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
        if (pdu && pdu->command == SNMP_MSG_REPORT) {
            exchange->report = snmpv3_get_report_type(pdu);
            // The library sends the request again with the agent's time.
            if (exchange->report != SNMPERR_NOT_IN_TIME_WINDOW)
                exchange->synch.waiting = 0;
            return 1;
        }
        if (pdu && pdu->command == SNMP_MSG_RESPONSE && requestId == exchange->synch.reqid) {
            // The first response stays; storing a second clone over it would leak the first.
            if (exchange->reply)
                return 1;
            // net-snmp frees its own pdu once the callback is over, so a clone is kept;
            // discoverEngine() or get() frees it.
            exchange->reply = snmp_clone_pdu(pdu);
            exchange->failed = exchange->reply == nullptr;
            exchange->synch.waiting = 0;
            return 1;
        }
        // 0 tells net-snmp that this message did not settle the request, which therefore stays
        // pending.
        return 0;
    case NETSNMP_CALLBACK_OP_TIMED_OUT:
        exchange->timedOut = true;
        exchange->synch.waiting = 0;
        return 1;
    case NETSNMP_CALLBACK_OP_SEC_ERROR:
        exchange->securityError = true;
        exchange->synch.waiting = 0;
        return 1;
    case NETSNMP_CALLBACK_OP_SEND_FAILED:
    case NETSNMP_CALLBACK_OP_DISCONNECT:
        exchange->failed = true;
        exchange->synch.waiting = 0;
        return 1;
    default:
        return 1;
    }
}

// Call with the library lock held, as exchange() and get() do. snmp_sess_error() allocates the
// text and leaves it to the caller to free; free() accepts the null of a missing text.
QString sessionError(void *session)
{
    int libraryError = 0;
    int systemError = 0;
    char *text = nullptr;
    snmp_sess_error(session, &libraryError, &systemError, &text);
    const QString error
        = text ? printable(QString::fromLocal8Bit(text), MaxLogChars) : QStringLiteral("unknown");
    std::free(text);
    return error;
}

// Zeroes a secret's bytes with a call that the compiler does not drop.
void wipe(void *data, size_t size)
{
#ifdef Q_OS_WIN
    SecureZeroMemory(data, size);
#else
    explicit_bzero(data, size);
#endif
}

// A secret's bytes for the library, wiped when done with.
struct Secret
{
    explicit Secret(const QString &text)
        : bytes(text.toUtf8())
    {
    }
    ~Secret() { wipe(bytes.data(), size_t(bytes.size())); }
    // A copied QByteArray shares its buffer, and data() on a shared one detaches first, so the
    // destructor would wipe a fresh copy and leave the secret in memory. For the same reason the
    // bytes are passed on by reference.
    Q_DISABLE_COPY_MOVE(Secret)
    QByteArray bytes;
};

// One read: a session of its own, for v3 the agent's engine ID and a lease on
// its user, then the GET. The destructor closes the session and ends the lease.
class Read
{
public:
    Read(const QString &peer, std::vector<oid> arcs, const SnmpProfile &profile, Clock::time_point deadline)
        : peer(peer)
        , arcs(std::move(arcs))
        , profile(profile)
        , deadline(deadline)
        , user(profile.user.toUtf8())
    {
    }

    ~Read()
    {
        // The session is closed first, so nothing of this read uses the user when the lease ends.
        // The lock covers the close alone and is released before the lease calls below.
        if (session) {
            Lock hold(NetSnmpLibrary::lock());
            snmp_sess_close(session);
        }
        // leased tells the two clean-ups apart: release() follows a lease that was obtained,
        // discard() an engine ID that was learned without one, as after a refused or timed out
        // acquire(). A v2c read has no engine ID and needs neither.
        if (leased)
            SnmpUserLeases::instance().release(engineId, user);
        else if (!engineId.isEmpty())
            SnmpUserLeases::instance().discard(engineId, user);
    }

    SnmpReader::Reply run()
    {
        QString why;
        if (!open(&why))
            return failure(Status::Error,
                           QStringLiteral("cannot open an SNMP session to %1: %2").arg(peer, why));
        // The keys of v3 are bound to the agent's engine ID, so the encrypted GET cannot be built
        // before that is known. v2c has no such step and goes straight to the GET.
        if (profile.version == SnmpProfile::Version::V3) {
            const SnmpReader::Reply discovered = discoverEngine();
            if (!discovered.ok())
                return discovered;
        }
        return get();
    }

private:
    bool open(QString *error)
    {
        const QByteArray peerName = QStringLiteral("udp:%1:%2").arg(peer).arg(profile.port).toLatin1();
        // settings only points into these buffers, so they must live until snmp_sess_open() has
        // made its own copies; they are wiped when open() returns, whichever way it ends.
        Secret community(profile.community);
        Secret authPassphrase(profile.authPassphrase);
        Secret privPassphrase(profile.privPassphrase);

        Lock hold(NetSnmpLibrary::lock());
        netsnmp_session settings;
        snmp_sess_init(&settings);
        settings.peername = const_cast<char *>(peerName.constData());
        // net-snmp counts in microseconds: 1000 ms become 1000000. The largest valid timeout,
        // 60000 ms, gives 60000000 and still fits a 32-bit long.
        settings.timeout = long(profile.timeoutMs) * 1000;
        settings.retries = profile.retries;
        bool ready = true;
        if (profile.version == SnmpProfile::Version::V2c) {
            settings.version = SNMP_VERSION_2c;
            settings.community = reinterpret_cast<u_char *>(community.bytes.data());
            settings.community_len = size_t(community.bytes.size());
        } else {
            ready = setV3(&settings, authPassphrase.bytes, privPassphrase.bytes, error);
        }
        // If setV3() failed, session stays null and its reason in *error is kept, so the return
        // value below covers both failures.
        if (ready) {
            session = snmp_sess_open(&settings);
            if (!session)
                *error = printable(QString::fromLocal8Bit(snmp_api_errstring(snmp_errno)), MaxLogChars);
        }
        // snmp_sess_open() clears the flag once open; without it the first
        // v3 send would probe, and wait, right there.
        if (session && profile.version == SnmpProfile::Version::V3)
            snmp_sess_session(session)->flags |= SNMP_FLAGS_DONT_PROBE;
        // The keys made by setV3() lie in this local structure, outside the reach of Secret, so
        // they are cleared here, after a failed open as well.
        wipe(settings.securityAuthKey, sizeof settings.securityAuthKey);
        wipe(settings.securityPrivKey, sizeof settings.securityPrivKey);
        return session != nullptr;
    }

    // Library lock held.
    bool setV3(netsnmp_session *settings, const QByteArray &authPassphrase, const QByteArray &privPassphrase,
               QString *error)
    {
        settings->version = SNMP_VERSION_3;
        settings->securityModel = SNMP_SEC_MODEL_USM;
        settings->securityName = const_cast<char *>(user.constData());
        settings->securityNameLen = size_t(user.size());
        settings->securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
        // The engine ID is asked for by discoverEngine(), whose wait does
        // not hold the library lock as net-snmp's own probe would.
        settings->flags |= SNMP_FLAGS_DONT_PROBE;
        if (profile.auth == SnmpProfile::Auth::Sha) {
            settings->securityAuthProto = usmHMACSHA1AuthProtocol;
            settings->securityAuthProtoLen = OID_LENGTH(usmHMACSHA1AuthProtocol);
        } else {
            settings->securityAuthProto = usmHMAC192SHA256AuthProtocol;
            settings->securityAuthProtoLen = OID_LENGTH(usmHMAC192SHA256AuthProtocol);
        }
        settings->securityPrivProto = usmAESPrivProtocol;
        settings->securityPrivProtoLen = OID_LENGTH(usmAESPrivProtocol);
        // RFC 3414 (A.2): both keys come from their passphrase through the authentication hash.
        settings->securityAuthKeyLen = USM_AUTH_KU_LEN;
        // Both lengths go in as the room in the key buffer and come back as the length of the key
        // made, so they have to be set before the calls.
        settings->securityPrivKeyLen = USM_PRIV_KU_LEN;
        // generate_Ku() refuses a passphrase of fewer than 8 bytes. isValid() has already asked
        // for 8 QString characters, and their UTF-8 form never has fewer bytes than that.
        if (generate_Ku(settings->securityAuthProto, u_int(settings->securityAuthProtoLen),
                        reinterpret_cast<const u_char *>(authPassphrase.constData()),
                        size_t(authPassphrase.size()), settings->securityAuthKey,
                        &settings->securityAuthKeyLen)
                != SNMPERR_SUCCESS
            || generate_Ku(settings->securityAuthProto, u_int(settings->securityAuthProtoLen),
                           reinterpret_cast<const u_char *>(privPassphrase.constData()),
                           size_t(privPassphrase.size()), settings->securityPrivKey,
                           &settings->securityPrivKeyLen)
                   != SNMPERR_SUCCESS) {
            *error = QStringLiteral("cannot make the v3 keys from their passphrases");
            return false;
        }
        return true;
    }

    // Sends pdu and waits for its end; false with a reason if it could not be sent.
    bool exchange(netsnmp_pdu *pdu, Exchange *state, QString *error)
    {
        {
            Lock hold(NetSnmpLibrary::lock());
            // Set before the send, so that a callback coming during it finds both in place.
            state->synch.reqid = pdu->reqid;
            state->synch.waiting = 1;
            // state travels as the magic of each callback, so it has to live for as long as the
            // request can still call back.
            if (snmp_sess_async_send(session, pdu, onExchange, state) == 0) {
                *error = sessionError(session);
                // net-snmp takes over the pdu only when the send succeeds; after a failure it
                // still belongs to the caller.
                snmp_free_pdu(pdu);
                return false;
            }
        }
        // Ends when a callback clears waiting or when waitOnce() gives up. The true below
        // therefore only means that the request was sent; how it ended has to be read from state.
        while (state->synch.waiting && waitOnce(state)) { }
        return true;
    }

    // One wait for a datagram or the next timeout, then the library's turn;
    // false when the exchange cannot go on.
    bool waitOnce(Exchange *state)
    {
        // A plain fd_set has no room for descriptors from FD_SETSIZE on; this one can grow. It may
        // own memory for that, so each way out of this function has to clean it up.
        netsnmp_large_fd_set readable;
        netsnmp_large_fd_set_init(&readable, FD_SETSIZE);
        int descriptors = 0;
        int block = 1;
        timeval wait {};
        {
            Lock hold(NetSnmpLibrary::lock());
            // Fills in the session's socket and the time to its next timeout, and clears block if
            // a request is pending. Alarms are left out, so that the wait depends on this request
            // alone.
            snmp_sess_select_info2_flags(session, &descriptors, &readable, &wait, &block,
                                         NETSNMP_SELECT_NOALARMS);
        }
        // Worked out after the lock has been released, so time spent waiting for the lock counts
        // against the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        // block: no request is pending any more, so nothing is to come.
        if (block == 1 || left.count() <= 0) {
            netsnmp_large_fd_set_cleanup(&readable);
            return false;
        }
        // Cuts the wait to the time left: with 1.5 s to the next timeout and 0.3 s left, it
        // becomes 0 s and 300000 µs.
        if (std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec) > left) {
            wait.tv_sec = long(left.count() / 1000000);
            wait.tv_usec = long(left.count() % 1000000);
        }
        // The library lock is not held here; holding it would make each other read stand still for
        // as long as this device is silent.
        const int ready = netsnmp_large_fd_set_select(descriptors, &readable, nullptr, nullptr, &wait);
#ifdef Q_OS_WIN
        // Winsock's select tells its error here, never through errno.
        const int selectError = WSAGetLastError() == WSAEINTR ? EINTR : EIO;
#else
        // Saved at once, because taking the lock or another library call may change errno.
        const int selectError = errno;
#endif
        bool goOn = true;
        {
            Lock hold(NetSnmpLibrary::lock());
            if (ready > 0) {
                state->called = false;
                snmp_sess_read2(session, &readable);
                // Not even a report: a datagram that was no answer to the request.
                if (!state->called)
                    ++state->strayDatagrams;
            } else if (ready == 0) {
                // Sends the request again if its time is up and retries are left; with none left,
                // it calls onExchange() with the timeout. If the wait was cut to the deadline,
                // nothing may be due yet.
                snmp_sess_timeout(session);
            } else if (selectError != EINTR) {
                // An interrupted wait does not come here: goOn stays true, and the next round
                // works out the remaining time afresh. Any other error would only repeat itself,
                // so it ends the exchange.
                state->failed = true;
                goOn = false;
            }
        }
        netsnmp_large_fd_set_cleanup(&readable);
        return goOn;
    }

    QString noReplyText(const Exchange &state, const QString &likely) const
    {
        QString text = QStringLiteral("no SNMP reply from %1 within %2").arg(peer, triesText(profile));
        // Stray datagrams show that something answers on this port, so the caller's guess at the
        // cause gives way to that finding.
        if (state.strayDatagrams > 0)
            return text
                   + QStringLiteral(": %1 %2 back that %3 no SNMP reply to it (not an SNMP agent?)")
                         .arg(state.strayDatagrams)
                         .arg(state.strayDatagrams == 1 ? "datagram came" : "datagrams came",
                              state.strayDatagrams == 1 ? "was" : "were");
        return text + QStringLiteral(" (%1)").arg(likely);
    }

    // RFC 3414 (4): a request without the agent's engine ID draws a report
    // that names it.
    SnmpReader::Reply discoverEngine()
    {
        netsnmp_pdu *probe = nullptr;
        {
            Lock hold(NetSnmpLibrary::lock());
            probe = snmp_pdu_create(SNMP_MSG_GET);
            probe->version = SNMP_VERSION_3;
            probe->securityModel = SNMP_SEC_MODEL_USM;
            probe->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
            // On the heap because snmp_free_pdu() frees the name together with the pdu; a literal
            // must not be put here.
            probe->securityName = strdup("");
            probe->securityNameLen = 0;
        }
        Exchange state;
        QString why;
        if (!exchange(probe, &state, &why))
            return failure(Status::Error,
                           QStringLiteral("cannot send an SNMP request to %1: %2").arg(peer, why));
        {
            Lock hold(NetSnmpLibrary::lock());
            // The content of a response is of no use here, only that one came; answered keeps that
            // fact for the check below once the reply is freed.
            state.answered = state.reply != nullptr;
            if (state.reply)
                snmp_free_pdu(state.reply);
            const netsnmp_session *opened = snmp_sess_session(session);
            // net-snmp keeps the engine ID it learned in the session. This deep copy outlives the
            // session, and the destructor needs it after the close to end the lease.
            engineId = QByteArray(reinterpret_cast<const char *>(opened->securityEngineID),
                                  int(opened->securityEngineIDLen));
        }
        // The engine ID decides, not the way the exchange ended: a report is the expected answer
        // to the probe, so state.report being set is no failure in itself.
        if (engineId.isEmpty()) {
            if (state.failed)
                return failure(Status::Error, QStringLiteral("the SNMP request to %1 failed").arg(peer));
            if (state.report == 0 && !state.answered)
                return failure(Status::NoReply,
                               noReplyText(state, QStringLiteral("no agent, or no SNMP v3")));
            return failure(Status::Error,
                           QStringLiteral("the SNMP agent at %1 did not give its v3 engine ID").arg(peer));
        }
        // Called without the library lock, because makeUser() takes it and because waiting for
        // another read's lease may last until the deadline.
        switch (SnmpUserLeases::instance().acquire(engineId, user, keyFingerprint(profile), deadline,
                                                   [this] { return makeUser(); })) {
        case SnmpUserLeases::Result::TimedOut:
            return failure(Status::Error,
                           QStringLiteral("another SNMP read of v3 user %1 at %2 with other keys "
                                          "did not end in time")
                               .arg(profile.user, peer));
        case SnmpUserLeases::Result::Refused:
            return failure(Status::Error,
                           QStringLiteral("cannot set up v3 user %1 for %2").arg(profile.user, peer));
        case SnmpUserLeases::Result::Held:
            break;
        }
        // From here on the destructor gives the lease back with release() instead of calling
        // discard().
        leased = true;
        SnmpReader::Reply ready;
        ready.status = Status::Ok;
        return ready;
    }

    // The user from this session's keys, whatever the library made before.
    bool makeUser()
    {
        Lock hold(NetSnmpLibrary::lock());
        netsnmp_session *opened = snmp_sess_session(session);
        SnmpUserLeases::removeUser(engineId, user);
        // With this flag set, usm_create_user_from_session() takes the user as made and returns
        // success without doing anything, which would leave none after the removal above.
        opened->flags &= ~SNMP_FLAGS_USER_CREATED;
        // The lookup makes sure that true means an entry that is really in the user table, not
        // just a call without an error.
        return usm_create_user_from_session(opened) == SNMPERR_SUCCESS
               && usm_get_user(opened->securityEngineID, opened->securityEngineIDLen, opened->securityName);
    }

    SnmpReader::Reply get()
    {
        netsnmp_pdu *request = nullptr;
        {
            Lock hold(NetSnmpLibrary::lock());
            request = snmp_pdu_create(SNMP_MSG_GET);
            // A GET names the object and carries a NULL where the agent puts the value.
            snmp_add_null_var(request, arcs.data(), arcs.size());
        }
        Exchange state;
        QString why;
        if (!exchange(request, &state, &why))
            return failure(Status::Error,
                           QStringLiteral("cannot send an SNMP request to %1: %2").arg(peer, why));
        // Held to the end: fromSilence() may ask the session for its error, and the reply must be
        // freed under the lock. The Reply holds its own strings by then, so nothing in it points
        // into the freed pdu.
        Lock hold(NetSnmpLibrary::lock());
        SnmpReader::Reply reply = state.reply ? fromResponse(*state.reply) : fromSilence(state);
        if (state.reply)
            snmp_free_pdu(state.reply);
        return reply;
    }

    // Library lock held.
    SnmpReader::Reply fromSilence(const Exchange &state) const
    {
        const bool v3 = profile.version == SnmpProfile::Version::V3;
        // The surest evidence comes first: the agent's own report, then a reply that failed the
        // security check, then a failure of the request. Only what is left counts as silence.
        if (state.report != 0)
            return fromReport(state.report);
        if (state.securityError)
            return failure(Status::AuthFailure,
                           QStringLiteral("the SNMP reply of %1 failed the v3 security check (wrong v3 key?)")
                               .arg(peer));
        if (state.failed)
            return failure(
                Status::Error,
                QStringLiteral("the SNMP request to %1 failed: %2").arg(peer, sessionError(session)));
        // The agent answered the discovery; a request it cannot decrypt, it drops.
        if (v3 && state.strayDatagrams == 0)
            return failure(
                Status::AuthFailure,
                QStringLiteral("no SNMP reply from %1 to the encrypted request within %2, though its "
                               "agent answers (wrong v3 privacy key?)")
                    .arg(peer, triesText(profile)));
        // An agent usually drops a request with a wrong community without a word, hence the hint.
        // A v3 read gets here only after stray datagrams, and then noReplyText() leaves the hint
        // out.
        return failure(Status::NoReply, noReplyText(state, QStringLiteral("wrong community, or no agent")));
    }

    SnmpReader::Reply fromReport(int report) const
    {
        switch (report) {
        case SNMPERR_AUTHENTICATION_FAILURE:
            return failure(Status::AuthFailure,
                           QStringLiteral("SNMP authentication failed (wrong v3 user or key)"));
        case SNMPERR_UNKNOWN_USER_NAME:
            return failure(
                Status::AuthFailure,
                QStringLiteral("SNMP v3 user %1 is unknown to the agent (wrong v3 user)").arg(profile.user));
        case SNMPERR_UNSUPPORTED_SEC_LEVEL:
            return failure(
                Status::AuthFailure,
                QStringLiteral("the SNMP agent does not take authenticated, encrypted requests of v3 "
                               "user %1")
                    .arg(profile.user));
        case SNMPERR_DECRYPTION_ERR:
            return failure(Status::AuthFailure,
                           QStringLiteral("SNMP decryption failed (wrong v3 privacy key)"));
        // onExchange() goes on waiting after this report, since the library sends again with the
        // agent's time. It becomes the result only if no response followed.
        case SNMPERR_NOT_IN_TIME_WINDOW:
            return failure(Status::Error,
                           QStringLiteral("the SNMP agent kept the request outside its time window"));
        default:
            return failure(
                Status::Error,
                QStringLiteral("the SNMP agent refused the request: %1")
                    .arg(printable(QString::fromLocal8Bit(snmp_api_errstring(report)), MaxLogChars)));
        }
    }

    SnmpReader::Reply fromResponse(const netsnmp_pdu &pdu) const
    {
        const QString asked = oidText(arcs.data(), arcs.size());
        // This error status is the older way to say that an object is missing; v2c and v3 agents
        // normally mark it in the value, which fromValue() handles. Both lead to the same status.
        if (pdu.errstat == SNMP_ERR_NOSUCHNAME)
            return failure(Status::NoSuchObject,
                           QStringLiteral("the SNMP agent has no object %1 (noSuchName)").arg(asked));
        if (pdu.errstat == SNMP_ERR_AUTHORIZATIONERROR)
            return failure(Status::AuthFailure,
                           QStringLiteral("the SNMP agent does not let %1 read %2 (authorizationError)")
                               .arg(profile.description(), asked));
        if (pdu.errstat != SNMP_ERR_NOERROR)
            return failure(
                Status::Error,
                QStringLiteral("the SNMP agent answered %1 for %2").arg(errorStatusName(pdu.errstat), asked));
        const netsnmp_variable_list *value = pdu.variables;
        // The values form a linked list: no head means none, and a successor means more than the
        // one asked for.
        if (!value || value->next_variable)
            return failure(Status::Error, QStringLiteral("the SNMP reply for %1 holds %2 values, not one")
                                              .arg(asked)
                                              .arg(value ? QStringLiteral("several") : QStringLiteral("no")));
        const QString named = oidText(value->name, value->name_length);
        // A value under another name is refused, so that it cannot pass for the object asked for.
        if (named != asked)
            return failure(
                Status::Error,
                QStringLiteral("the SNMP reply names %1, not the %2 asked for").arg(quoted(named), asked));
        return fromValue(*value, asked);
    }

    static SnmpReader::Reply fromValue(const netsnmp_variable_list &value, const QString &asked)
    {
        switch (value.type) {
        case ASN_OCTET_STR: {
            SnmpReader::Reply reply;
            reply.status = Status::Ok;
            // Taken by its length, because an OCTET STRING may contain NUL bytes and need not end
            // with one. A length of 0 gives an empty value that still counts as Ok.
            reply.value
                = octetText(QByteArray(reinterpret_cast<const char *>(value.val.string), int(value.val_len)));
            return reply;
        }
        // The three exceptions arrive as a type in place of a value, within a response whose error
        // status is noError. They differ in the message but share one status.
        case SNMP_NOSUCHOBJECT:
            return failure(Status::NoSuchObject,
                           QStringLiteral("the SNMP agent has no object %1 (noSuchObject)").arg(asked));
        case SNMP_NOSUCHINSTANCE:
            return failure(Status::NoSuchObject,
                           QStringLiteral("the SNMP agent has no instance %1 (noSuchInstance)").arg(asked));
        case SNMP_ENDOFMIBVIEW:
            return failure(Status::NoSuchObject,
                           QStringLiteral("the SNMP agent shows nothing at %1 (endOfMibView)").arg(asked));
        // Numbers and other types are not converted to text; the message names the type so that a
        // wrongly chosen OID can be spotted.
        default:
            return failure(Status::NotText,
                           QStringLiteral("%1 holds a %2 value, not text").arg(asked, typeName(value.type)));
        }
    }

    const QString peer;
    const std::vector<oid> arcs;
    // A reference, not a copy: the caller's profile must outlive this object.
    const SnmpProfile &profile;
    // One point in time for the whole read: the discovery, the wait for the lease and the GET all
    // draw on it.
    const Clock::time_point deadline;
    // A member because the session settings point into its bytes while opening, and the destructor
    // needs it to end the lease.
    const QByteArray user;
    void *session = nullptr;
    QByteArray engineId;
    bool leased = false;
};

// Checks a read's input before any traffic; false with the reason.
bool checkInput(const QString &peer, const QString &address, const QString &oidText,
                const SnmpProfile &profile, std::vector<oid> *arcs, QString *why)
{
    // peer is the canonical form of address and is empty when that could not be read, so the
    // message quotes what was typed instead.
    if (peer.isEmpty()) {
        *why = QStringLiteral("not an IPv4 address: %1").arg(quoted(address));
        return false;
    }
    if (!readOid(oidText, arcs, why))
        return false;
    // isValid() writes its bare reason into *why, and the prefix is put in front afterwards; why
    // must therefore not be null.
    if (!profile.isValid(why)) {
        *why = QStringLiteral("SNMP settings: ") + *why;
        return false;
    }
    return true;
}

} // namespace

// Judges the form alone, without any traffic; whether a device has such an object shows only in
// readText().
bool SnmpReader::isNumericOid(const QString &oid, QString *error)
{
    return readOid(oid, nullptr, error);
}

SnmpReader::Reply SnmpReader::readText(const QString &address, const QString &oid, const SnmpProfile &profile)
{
    const QString peer = Ipv4Address::canonical(address);
    // The parameter oid hides net-snmp's type of the same name, so the type needs the leading
    // colons.
    std::vector<::oid> arcs;
    QString why;
    if (!checkInput(peer, address, oid, profile, &arcs, &why)) {
        qCWarning(lcSnmp).noquote() << "SNMP read refused:" << why;
        return failure(Status::Error, why);
    }

    NetSnmpLibrary::start();
    // With 1 retry at 1000 ms this is 2 × 1000 + 200 = 2200 ms; the largest valid settings give 11
    // × 60000 + 200 = 660200 ms. For v3 the discovery and the GET share this time.
    const auto budget
        = std::chrono::milliseconds(qint64(profile.retries + 1) * profile.timeoutMs + DeadlineSlackMs);
    // The temporary Read is destroyed at the end of this statement, so the session is closed and
    // the lease has ended before anything is logged.
    const Reply reply = Read(peer, std::move(arcs), profile, Clock::now() + budget).run();
    // The log gets the value quoted and shortened, while the caller gets it as octetText() made
    // it.
    if (reply.ok())
        qCDebug(lcSnmp).noquote() << "SNMP" << profile.description() << "read of" << oid << "from" << peer
                                  << "gave" << quoted(reply.value);
    else
        qCInfo(lcSnmp).noquote() << "SNMP" << profile.description() << "read of" << oid << "from" << peer
                                 << "failed:" << reply.error;
    return reply;
}
