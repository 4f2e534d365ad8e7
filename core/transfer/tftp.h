#pragma once

#include "core/transfer/outcomereason.h"
#include "core/transfer/tftpoptions.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class PackageImage;
class QTimer;
class QUdpSocket;

// Puts one file at a time to a device by TFTP write request (RFC 1350, octet
// mode). By default the request is the plain one, 512-byte blocks in
// lock-step; with setOptions() it asks for blksize, windowsize and tsize
// (RFC 2347, 2348, 7440, 2349) and sends what the device granted: a window of
// blocks before each ACK. The object and its one UDP socket live on a thread
// with an event loop (the GUI thread), where every datagram is sent and
// handled; put() is called from another thread and blocks it until the put has
// ended. A put succeeds only once the device has acknowledged the last block.
// An unanswered request or window is sent again, at growing intervals, until
// the put's silence limit ends it; a put that fails says why, in its reason and
// its last progress text.
//
// Block numbers are 16 bits: the block after 65535 is numbered 0, with or
// without options, as tftpd-hpa and atftpd expect. Without options that
// happens past 32 MiB (65535 blocks of 512 bytes); a larger package is sent the
// same way, as it always was. A device that does not roll over and leaves
// block 0 unanswered ends the put at the silence limit, with a reason that
// names the wrap; one that acknowledged it without storing it could not be
// told apart on the wire.
class Tftp : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 FirstLocalPort = 7755;
    // The block size of a request without options, or of a device that ignores them.
    static constexpr int BlockSize = TftpOptions::DefaultBlockSize;
    // Waiting time for an answer before the request, or the window after the
    // last acknowledged block, is sent again. It doubles with every resend
    // without progress, up to MaxRetransmitIntervalMs, and
    // resending goes on until the put's limit: a device may erase its flash
    // before it acknowledges the write request.
    static constexpr int RetransmitIntervalMs = 1000;
    static constexpr int MaxRetransmitIntervalMs = 8000;
    // How much of a device's ERROR text reaches the progress text and the log.
    static constexpr int MaxPeerTextBytes = 64;

    // Binds the socket at once to firstLocalPort or the next free port up to 65535.
    explicit Tftp(QObject *parent = nullptr, quint16 firstLocalPort = FirstLocalPort);
    ~Tftp() override;

    // Any thread but the socket's. Writes the package copy to address:port
    // under the bare name of the file it was taken from; address is a typed
    // IPv4 text. Returns true only when the device acknowledged the last block.
    // The put fails once limitSeconds pass with no block acknowledged, however
    // long it has run before; a put that still advances goes on. A failed put
    // gives its reason through `reason` and in its last progressSig text.
    bool put(const std::shared_ptr<const PackageImage> &package, const QString &address, quint16 port,
             int limitSeconds, OutcomeReason *reason = nullptr);
    // Any thread: a put in progress returns false at once, with the text "Put Cancelled!".
    void cancel();
    // Asked by every put once it is under way: a cancel meant for a put that
    // was about to start would otherwise find nothing to cancel. Set before the first put.
    void setAbortCheck(std::function<bool()> check) { abortCheck = std::move(check); }
    // Any thread, between puts: what the write requests of later puts ask for.
    // Empty options (the default) keep the plain request. A transferSize of 0
    // or more asks for tsize, which each put fills with its package's size.
    // A put under options that are not valid is refused with the reason.
    void setOptions(const TftpOptions &options);
    TftpOptions options() const;

    bool isBound() const { return boundPort != 0; }
    quint16 localPort() const { return boundPort; }

    // Test seam: the first waiting time before a retransmission and its cap.
    void setRetransmitIntervals(int firstMs, int maxMs)
    {
        retransmitIntervalMs = firstMs;
        maxRetransmitIntervalMs = qMax(firstMs, maxMs);
    }

    static QByteArray writeRequest(const QByteArray &remoteName, const TftpOptions &options = TftpOptions());
    static QByteArray dataPacket(quint16 block, const QByteArray &data);
    // A peer's text for a log line or the window: at most MaxPeerTextBytes of
    // it, printable ASCII kept, every other byte escaped as \xNN.
    static QString peerText(const char *data, qint64 size);

signals:
    void progressSig(float percent, const QString &text);
    // The package bytes sent so far in the current put, each time new blocks
    // leave (once per window).
    void bytesSentSig(qint64 bytes);
    // Once per put that asked for options, when the device's answer has set
    // what the put uses: "blksize 1428, windowsize 8, tsize 4194304", or why
    // there are none, as "no options (plain ACK)".
    void negotiatedSig(const QString &text);

private slots:
    void beginRequestedPut();
    void readPendingDatagrams();
    void retransmit();

private:
    enum class Outcome { Idle, Running, Succeeded, Failed };

    struct Request
    {
        quint64 id = 0;
        std::shared_ptr<const PackageImage> package;
        QHostAddress serverAddress;
        quint16 serverPort = 0;
        TftpOptions options; // tsize filled in
    };

    // The put as the socket's thread sees it; touched only there. Blocks are
    // counted from 1 and never wrapped here; only the wire number wraps.
    struct Transfer
    {
        quint64 id = 0;
        bool active = false;
        QHostAddress serverAddress;
        quint16 serverPort = 0;
        // The device's transfer identifier: the port its first answer came from.
        quint16 peerPort = 0;
        bool peerKnown = false;
        QByteArray remoteName;
        // What the request in flight asks for; empty for the plain request.
        TftpOptions asked;
        // The request is sent and not yet answered by ACK 0 or OACK.
        bool negotiating = false;
        // The device refused the options with ERROR 8; the request went again without them.
        bool optionsRefused = false;
        QByteArray request;
        QByteArray acceptedOack;
        int blockSize = BlockSize;
        int windowSize = 1;
        qint64 blocks = 0;
        qint64 acked = 0;
        qint64 sent = 0;
        qint64 totalSize = 0;
        float percent = 0;
        int retransmitWaitMs = 0;
        // One DATA datagram at a time is built here, its capacity kept.
        QByteArray packet;
    };

    // What the socket's thread last knew of the put: put() words the reason
    // from it when the limit runs out.
    struct Standing
    {
        // The start of the put, then the last acknowledged block.
        std::chrono::steady_clock::time_point lastAdvance;
        bool deviceAnswered = false;
        bool othersAnswered = false;
        bool resending = false;
        qint64 block = 0; // the first block not acknowledged, counted from 1, not wrapped
        qint64 blocks = 0;
        float percent = 0;
    };

    void bindSocket(quint16 firstLocalPort);
    void beginPut(const Request &request);
    bool isCurrent(quint64 id);
    void handleDatagram(const char *data, qint64 size, const QHostAddress &sender, quint16 senderPort);
    bool isFromDevice(const QHostAddress &sender, quint16 senderPort) const;
    void sendRequest();
    void handleAck(quint16 ackBlock, const QHostAddress &sender, quint16 senderPort);
    void handleOack(const char *data, qint64 size, const QHostAddress &sender, quint16 senderPort);
    void handleError(const char *data, qint64 size, const QHostAddress &sender, quint16 senderPort);
    void acknowledgeBlocks(quint16 ackBlock);
    void startSending(int blockSize, int windowSize, quint16 peerPort);
    void rejectAnswer(quint16 code, const QString &why, quint16 port);
    void noteForeignAnswer();
    void noteAdvance();
    void sendWindow(bool fresh);
    bool sendBlock(qint64 block, bool firstOfWindow);
    void reportSent(qint64 sentBefore);
    bool writePacket(const QByteArray &packet, quint16 port);
    void succeedPut();
    void failPut(const OutcomeReason &reason);
    void failSocket(const QString &what);
    bool settle(quint64 id, Outcome result, const OutcomeReason &reason = OutcomeReason());
    void reportFailure(const QString &address, float percent, const OutcomeReason &reason);
    void dropTransfer();
    static OutcomeReason limitReason(const Standing &standing, const QString &address, int limitSeconds);

    QUdpSocket *socket;
    QTimer *retransmitTimer;
    std::shared_ptr<const PackageImage> source;
    quint16 boundPort = 0;
    std::atomic<int> retransmitIntervalMs {RetransmitIntervalMs};
    std::atomic<int> maxRetransmitIntervalMs {MaxRetransmitIntervalMs};
    std::function<bool()> abortCheck;
    Transfer transfer;
    char rxBuffer[2048];

    // Shared between the waiting put() and the socket's thread.
    mutable std::mutex mutex;
    std::condition_variable putEnded;
    quint64 currentPut = 0;
    Outcome outcome = Outcome::Idle;
    OutcomeReason failure;
    std::optional<Request> requestedPut;
    Standing standing;
    TftpOptions askedOptions;
};
