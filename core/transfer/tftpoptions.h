#pragma once

#include <QByteArray>
#include <QString>

// The options of a TFTP write request beyond RFC 1350 (RFC 2347): block size
// (RFC 2348), window size (RFC 7440) and transfer size (RFC 2349). One value
// holds either what a request asks for or what a device's OACK granted; an
// option left at its "not asked" value is not part of it. Plain value; any thread.
class TftpOptions
{
public:
    static constexpr int DefaultBlockSize = 512;
    static constexpr int MinBlockSize = 8;
    static constexpr int MaxBlockSize = 65464;
    static constexpr int DefaultWindowSize = 1;
    // RFC 7440 allows up to 65535; 64 blocks of the largest size keep a
    // window in flight at about 4 MB.
    static constexpr int MaxWindowSize = 64;
    // RFC 2347: a request with its options fits in 512 bytes.
    static constexpr int MaxRequestBytes = 512;

    int blockSize = 0; // blksize; 0: not asked
    int windowSize = 0; // windowsize; 0: not asked
    qint64 transferSize = -1; // tsize; -1: not asked

    // What an operator's settings ask for: blksize and windowsize where set
    // (0: not), and tsize along with either. The put fills in the package's size.
    static TftpOptions asked(int blockSize, int windowSize);

    bool isEmpty() const { return blockSize == 0 && windowSize == 0 && transferSize < 0; }
    // Each value asked lies within its range; false with a reason otherwise.
    bool isValid(QString *error = nullptr) const;

    // The block size and window size a transfer uses under these options.
    int usedBlockSize() const { return blockSize > 0 ? blockSize : DefaultBlockSize; }
    int usedWindowSize() const { return windowSize > 0 ? windowSize : DefaultWindowSize; }

    // The option strings that follow the mode in a write request: name NUL value NUL...
    QByteArray requestBytes() const;
    // "blksize 1428, windowsize 8, tsize 4194304"; empty for no options.
    QString text() const;

    // An option's value as RFC 2347 writes it: plain decimal digits, no sign
    // or spaces; false for anything else.
    static bool readValue(const QByteArray &text, qint64 *value);

    // Reads the options of an OACK, the bytes after its opcode, against what
    // was asked. A value may be smaller than asked, never larger; tsize of a
    // write request comes back as sent. An option not asked, named twice or
    // without a number makes the OACK invalid: false with a reason, in which
    // the peer's bytes are quoted short and escaped.
    static bool fromAcknowledgement(const char *data, qint64 size, const TftpOptions &asked,
                                    TftpOptions *granted, QString *error);

    bool operator==(const TftpOptions &other) const
    {
        return blockSize == other.blockSize && windowSize == other.windowSize
               && transferSize == other.transferSize;
    }
    bool operator!=(const TftpOptions &other) const { return !(*this == other); }
};
