#pragma once

#include "core/transfer/outcomereason.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class PackageImage;
class QTimer;
class TcpClient;

// One upgrade session with an "UPGRADE SAFELY" device: the header and the two
// credential messages once connected, then the package body one block per
// device reply until the device answers "FINISH". Lives on the GUI thread; the
// worker thread reaches it only through queued calls of start and stop.
//
// Until the last block has left, a device must move the session on at least
// every SilenceLimitSecs or it fails as a network failure. Only replies that
// move it on count: the connection being opened, an accepted handshake reply,
// a reply answered with the next block. Bytes that do none of this (a trickle,
// garbage, replies to blocks the device has not taken yet) restart nothing, and
// as each block is sent once the restarts are bounded by the body's length.
// Each of those moves is announced (movedOnSig), and so is the last block
// (bodySentSig): the wait for "FINISH" after it is the worker's outcome limit,
// as the device then writes its flash and says nothing meanwhile. A transfer
// that keeps moving is never cut, however long it takes.
// "FINISH" counts only once the whole body has left; earlier it is a failure.
// A handshake reply that is neither the chip's word nor a refusal ends the
// session at once.
//
// The chip type the handshake is judged against is this session's own, read
// from its package: sessions side by side may send packages of different chips.
class TcpUpload : public QObject
{
    Q_OBJECT

public:
    static constexpr int BlockSize = 1024;
    static constexpr int SilenceLimitSecs = 30;

    // Session codes carried by connectSig.
    enum Code {
        Connected = 0,
        Finished = 2,
        Closed = 3,
        Failed = 4,
        LoginRefused = 6,
        ChipMismatch = 8,
    };

    explicit TcpUpload(QObject *parent = nullptr);

    void start(const QString &ip, const std::shared_ptr<const PackageImage> &package, const QString &userName,
               const QString &password);
    // Ends the session at once; nothing more reaches the device and nothing is reported.
    void stop();
    // Why the session's last device failed; read it when connectSig reports
    // the failure. Each session reports one outcome at most.
    OutcomeReason failureReason() const { return failure; }

    // Test seam: the silence limit in milliseconds.
    void setSilenceLimit(int ms);

    // Splits the tail byte and the trailer off a package, leaving its body.
    // Returns the trailer (empty when there is none), its start index in
    // position and the chip type the tail byte names in chipType (0 without one).
    static QByteArray takeTrailer(QByteArray &bytes, int &position, int &chipType);
    // The header: the body length in decimal, then the trailer up to any NUL.
    static QByteArray headerMessage(int bodyLength, const QByteArray &trailer);
    // SHA-256 of the text's UTF-8 bytes, 64 lower-case hexadecimal characters.
    static QString credentialDigest(const QString &text);
    // Four decimal digits, "0000" to "9998".
    static QString randomSuffix();

    TcpClient *connection() const { return client; }
    bool isInProgress() const { return inProgress; }
    // Whether the silence limit is being watched.
    bool isWatchingSilence() const;

signals:
    void connectSig(int code);
    void progressSig(float percent, const QString &text);
    // The package body bytes handed to the connection so far, as each block is.
    void bytesSentSig(qint64 bytes);
    // The device moved the session on before the last block; the silence
    // limit starts again.
    void movedOnSig();
    // The last block has been handed to the connection; only FINISH is
    // awaited from here on.
    void bodySentSig();

public slots:
    void connectSlot(int code);

private:
    void movedOn();
    void silenceExpired();
    // Ends the session and reports code to the worker, once.
    void endSession(int code, const OutcomeReason &reason = OutcomeReason());
    OutcomeReason connectionFailure(int code) const;
    // "after 2048 of 40000 bytes", or "before the header was sent"
    QString bytesSent() const;
    bool isBodySent() const;
    void login();
    bool sendHeader();
    QByteArray credentialMessage(const QString &text);
    bool checkReply();
    bool sendNextBlock();
    void reportProgress();
    int remainingBytes() const;
    void clearBody();

    TcpClient *client = nullptr;
    QTimer *silenceTimer = nullptr;
    QString deviceIp;
    std::shared_ptr<const PackageImage> package;
    QString userName;
    QString password;
    // Blocks are read at an offset from the run's private copy of the package.
    int bodyLength = 0;
    int sentBytes = 0;
    bool inProgress = false;
    int totalSize = 0;
    OutcomeReason failure;
};
