/*
 * Decides whether the bytes of an upgrade package carry a signature that matches their payload.
 * The file, image and memory checks share one path: readLayout works from the last 562 bytes and
 * yields the payload length and signature text, ChainedDigest condenses the payload, and
 * verifyLayout hands both to verifySignature. Layout faults are found before the digest, so a
 * malformed package is refused without its payload being read. Files and private copies go through
 * checkStream in chunks, while checkContent digests an array already in memory. Refusals put their
 * text in the caller's optional reason string.
 */
#include "core/package/packagecheck.h"

#include "core/logging/logging.h"
#include "signingconfig.h"

#include "core/package/packageimage.h"
#include "core/package/regularfile.h"

#include <QFile>

// md5.h tests this macro, so the definition has to stay above the includes.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <functional>
#include <limits>

namespace {

using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::Weak1::MD5>::Verifier;

constexpr char TrailerMark = '&';
constexpr int TrailerMarks = 3;
// A QByteArray holds less than 2 GiB, and so does every reader of the package.
constexpr qint64 MaxPackageSize = std::numeric_limits<int>::max() - 64;
// The last bytes of a package that hold everything but the payload: the tail
// byte, the longest trailer and the signature text.
constexpr int LayoutWindow = 1 + PackageCheck::MaxTrailerLength + PackageCheck::SignatureTextLength;
// Read size when digesting from a file; a multiple of the digest block.
constexpr int ReadChunk = 1024 * PackageCheck::DigestBlockSize;

void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

const CryptoPP::byte *bytesOf(const char *data)
{
    return reinterpret_cast<const CryptoPP::byte *>(data);
}

// The chained digest, fed in pieces whose lengths are multiples of the block
// size except for the last one.
class ChainedDigest
{
public:
    // Every call starts a new block, so the split matters: 1500 bytes in one call are hashed as
    // 1024 and 476, but as calls of 1000 and 500 they would form other blocks and give another
    // digest. The chain value carries over from call to call.
    void add(const char *data, qint64 length)
    {
        for (qint64 offset = 0; offset < length; offset += PackageCheck::DigestBlockSize) {
            const qint64 blockLength = qMin<qint64>(PackageCheck::DigestBlockSize, length - offset);
            sha.Update(bytesOf(data + offset), size_t(blockLength));
            // Each block is followed by the digest of the block before it. For the first block
            // chainLength is 0, so nothing is added; after that it is 32.
            sha.Update(chain, chainLength);
            // Final also restarts the hash object, so the next Update begins a fresh SHA-256.
            sha.Final(chain);
            chainLength = sizeof chain;
            qCDebug(lcPackage).nospace()
                << int(chainLength) << " sha256 " << raw(chain) << "   string " << raw(chain).toHex();
        }
    }

    // One closing round hashes the chain value followed by the salt; without any payload it covers
    // the salt alone. The chain is not reset here, so each payload needs its own object.
    QByteArray finish()
    {
        CryptoPP::byte last[CryptoPP::SHA256::DIGESTSIZE];
        sha.Update(chain, chainLength);
        sha.Update(SigningConfig::digestSalt, sizeof SigningConfig::digestSalt);
        sha.Final(last);
        qCDebug(lcPackage).nospace() << " last sha256 " << raw(last) << "   string " << raw(last).toHex();
        qCDebug(lcPackage).nospace() << "Last md5Str" << raw(last);
        return raw(last).toHex();
    }

private:
    // A view without a copy, valid only while the digest array lives and is unchanged. toHex makes
    // its own copy, which is why finish can return the text of a local array.
    static QByteArray raw(const CryptoPP::byte (&digest)[CryptoPP::SHA256::DIGESTSIZE])
    {
        return QByteArray::fromRawData(reinterpret_cast<const char *>(digest), sizeof digest);
    }

    // Crypto++ rather than QCryptographicHash: it uses the CPU's SHA extensions,
    // several times faster on the large images this runs over on the GUI thread.
    CryptoPP::SHA256 sha;
    CryptoPP::byte chain[CryptoPP::SHA256::DIGESTSIZE] = {};
    size_t chainLength = 0; // the chain value starts empty
};

// Index of the trailer in the data D (tail byte set aside) of length n, of which
// `tail` holds the last bytes (at least the last MaxTrailerLength), or -1.
qint64 locateTrailer(const QByteArray &tail, qint64 n, QString *reason)
{
    // The minimum of 51 exceeds the 49-byte scan below, so the scan's lowest index is at least 2
    // and cannot go negative.
    if (n < PackageCheck::MinDataLength) {
        setReason(reason, QStringLiteral("splitTrailer: %1 bytes without the tail byte, at least %2 needed")
                              .arg(n)
                              .arg(PackageCheck::MinDataLength));
        return -1;
    }
    // Offset in the whole data of the first byte in tail. For a package of 1,000,000 bytes with a
    // tail byte, n is 999,999, the window holds 561 bytes and tailStart is 999,438.
    const qint64 tailStart = n - tail.size();
    int marks = 0;
    qint64 secondMark = -1;
    // Scans backwards, because payload bytes may also be "&": the trailer starts at the third mark
    // counted from the end.
    for (qint64 i = n - 1; i >= n - PackageCheck::MaxTrailerLength; --i) {
        if (tail.at(int(i - tailStart)) != TrailerMark)
            continue;
        ++marks;
        if (marks == 2)
            secondMark = i;
        if (marks == TrailerMarks) {
            // The second mark directly after the third leaves nothing between them. "&&a&" is
            // refused here, while "&a&&" passes, since only the first field has to hold something.
            if (secondMark == i + 1) {
                setReason(reason,
                          QStringLiteral("splitTrailer: the trailer's first field is empty (\"&&\")"));
                return -1;
            }
            return i;
        }
    }
    setReason(reason, QStringLiteral("splitTrailer: fewer than three \"&\" in the last %1 bytes")
                          .arg(PackageCheck::MaxTrailerLength));
    return -1;
}

// Where the payload, which starts at offset 0, ends, and the signature text after it. Use it only
// after readLayout has returned true; a refusal can leave it partly filled.
struct Layout
{
    qint64 payloadLength = 0;
    QByteArray signatureText;
};

// Everything of the content test that the last bytes of the package decide.
// `window` is the last min(size, LayoutWindow) bytes of a package of `size` bytes.
bool readLayout(qint64 size, QByteArray window, Layout &layout, QString *reason)
{
    if (size == 0) {
        setReason(reason, QStringLiteral("readFile: the file cannot be read or is empty"));
        return false;
    }
    // Has to come before any look at window: for a size above the limit checkStream leaves the
    // window's bytes unread.
    if (size > MaxPackageSize) {
        setReason(reason, QStringLiteral("readFile: %1 bytes is larger than any package can be").arg(size));
        return false;
    }
    qint64 n = size;
    // The window and n shrink together, so n - window.size() remains the offset at which the
    // window starts.
    if (PackageCheck::hasTailByte(window)) {
        window.chop(1);
        --n;
    }
    const qint64 bodyLength = locateTrailer(window, n, reason);
    if (bodyLength < 0)
        return false;
    // Equality is refused too, so at least one payload byte is guaranteed.
    if (bodyLength <= PackageCheck::SignatureTextLength) {
        setReason(reason, QStringLiteral("body: %1 bytes before the trailer, more than the %2-byte signature "
                                         "text needed")
                              .arg(bodyLength)
                              .arg(PackageCheck::SignatureTextLength));
        return false;
    }
    // Example: 1000 bytes ending in a 10-byte trailer, no tail byte. The body is 990 bytes and the
    // payload 478; the window starts at 438, so the signature text is taken from window index 40.
    // Even with a 49-byte trailer and a tail byte that index does not fall below 0.
    layout.payloadLength = bodyLength - PackageCheck::SignatureTextLength;
    layout.signatureText
        = window.mid(int(layout.payloadLength - (n - window.size())), PackageCheck::SignatureTextLength);
    // Checked before the digest: no reason to digest a package whose signature
    // text is malformed anyway.
    if (!PackageCheck::isLowercaseHex(layout.signatureText)) {
        setReason(reason, QStringLiteral("signature text: not 512 lowercase hexadecimal characters"));
        return false;
    }
    return true;
}

bool verifyLayout(const QByteArray &digestText, const Layout &layout, QString *reason)
{
    if (PackageCheck::verifySignature(digestText, layout.signatureText))
        return true;
    setReason(reason, QStringLiteral("verifySignature: the signature does not match the payload under the "
                                     "built-in key"));
    return false;
}

} // namespace

const QStringList &PackageCheck::nameWords()
{
    static const QStringList words {QStringLiteral("bin"), QStringLiteral("tar"), QStringLiteral("qv"),
                                    QStringLiteral("leg")};
    return words;
}

// Trimming comes before the length test, so spaces or a line break around a pasted digest do no
// harm. Spaces between the digits make it longer than 64 characters and give the empty string.
QString PackageCheck::sha256Text(const QString &text)
{
    constexpr int Sha256HexDigits = 64;
    const QString digest = text.trimmed().toLower();
    if (digest.size() != Sha256HexDigits)
        return QString();
    for (const QChar c : digest) {
        if (!c.isDigit() && (c < QLatin1Char('a') || c > QLatin1Char('f')))
            return QString();
    }
    return digest;
}

// A case-sensitive substring match anywhere in the path: "/cabinet/fw.img" passes through its
// folder, "fw.BIN" does not.
bool PackageCheck::passesNameTest(const QString &path)
{
    for (const QString &word : nameWords()) {
        if (path.contains(word))
            return true;
    }
    return false;
}

namespace {

// Exactly `count` bytes from `offset` of the package, or false.
using PackageReader = std::function<bool(qint64 offset, char *data, qint64 count)>;

// Only the last bytes decide the layout and the payload streams through the
// digest, so a large image costs neither its size in memory nor the page
// faults of filling it.
bool checkStream(qint64 size, const PackageReader &read, QString *reason)
{
    const qint64 windowLength = qMin<qint64>(size, LayoutWindow);
    QByteArray window(int(windowLength), Qt::Uninitialized);
    // An empty or oversized package skips the read, so that readLayout can report the size as the
    // reason.
    if (size > 0 && size <= MaxPackageSize && !read(size - windowLength, window.data(), windowLength)) {
        setReason(reason, QStringLiteral("readFile: the file changed or could not be read to its end"));
        return false;
    }
    Layout layout;
    if (!readLayout(size, window, layout, reason))
        return false;

    ChainedDigest digest;
    QByteArray chunk(ReadChunk, Qt::Uninitialized);
    for (qint64 done = 0; done < layout.payloadLength;) {
        // Only the final chunk can be shorter than 1 MiB, which keeps ChainedDigest's block
        // boundaries. A payload of 2,500,000 bytes is read as 1,048,576 twice and then 402,848.
        const qint64 wanted = qMin<qint64>(ReadChunk, layout.payloadLength - done);
        if (!read(done, chunk.data(), wanted)) {
            setReason(reason, QStringLiteral("readFile: the file changed or could not be read to its end"));
            return false;
        }
        digest.add(chunk.constData(), wanted);
        done += wanted;
    }
    return verifyLayout(digest.finish(), layout, reason);
}

} // namespace

bool PackageCheck::checkFileContent(const QString &path, QString *reason)
{
    QFile file;
    QString why;
    if (!RegularFile::open(path, file, &why)) {
        qCDebug(lcPackage) << "open file err" << path << why;
        setReason(reason, QStringLiteral("readFile: the file cannot be read (%1)").arg(why));
        return false;
    }
    // A short read counts as failure, so a file that shrinks after its size was taken is refused.
    const auto read = [&file](qint64 offset, char *data, qint64 count) {
        return file.seek(offset) && file.read(data, count) == count;
    };
    return checkStream(file.size(), read, reason);
}

bool PackageCheck::checkImage(const PackageImage &image, QString *reason)
{
    const auto read
        = [&image](qint64 offset, char *data, qint64 count) { return image.read(offset, data, count); };
    return checkStream(image.size(), read, reason);
}

bool PackageCheck::checkContent(const QByteArray &package, QString *reason)
{
    Layout layout;
    if (!readLayout(package.size(), package.right(LayoutWindow), layout, reason))
        return false;
    ChainedDigest digest;
    // One call with the whole payload gives the same blocks as checkStream's chunks, hence the
    // same digest.
    digest.add(package.constData(), layout.payloadLength);
    return verifyLayout(digest.finish(), layout, reason);
}

std::shared_ptr<const PackageImage> PackageCheck::takeCopy(const QString &path, bool checkContent,
                                                           QString *reason)
{
    std::shared_ptr<const PackageImage> package = PackageImage::take(path, reason);
    if (!package)
        return nullptr;
    // Without a content check an empty file would be sent, and every device
    // recorded as upgraded with no firmware at all.
    if (package->size() == 0) {
        setReason(reason, QStringLiteral("the file is empty"));
        return nullptr;
    }
    // The test runs on the copy, not on the file at path, so the bytes that passed are the ones
    // returned even if the file changes afterwards.
    if (checkContent && !checkImage(*package, reason))
        return nullptr;
    return package;
}

// An empty file and a failed read both return an empty array; only the debug log tells failures
// apart.
QByteArray PackageCheck::readFile(const QString &path)
{
    QFile file;
    QString why;
    if (!RegularFile::open(path, file, &why)) {
        qCDebug(lcPackage) << "open file err" << path << why;
        return QByteArray();
    }
    const qint64 size = file.size();
    if (size > MaxPackageSize) {
        qCDebug(lcPackage) << "open file err" << path << "too large:" << size;
        return QByteArray();
    }
    QByteArray bytes(int(size), Qt::Uninitialized);
    const qint64 got = file.read(bytes.data(), size);
    if (got < 0) {
        qCDebug(lcPackage) << "open file err" << path << file.errorString();
        return QByteArray();
    }
    // The read may deliver less than the reported size; the uninitialized rest must not be
    // returned.
    bytes.truncate(int(got));
    return bytes;
}

bool PackageCheck::hasTailByte(const QByteArray &package)
{
    // Without the first test an empty array, which ends in nothing, would count as having a tail
    // byte.
    return !package.isEmpty() && !package.endsWith(TrailerMark);
}

int PackageCheck::trailerStart(const QByteArray &data, QString *reason)
{
    return int(locateTrailer(data, data.size(), reason));
}

// Leaves payload and signature text together in bytes, without testing that the body is long
// enough for a signature. On failure bodyLength keeps its old value.
bool PackageCheck::splitTrailer(QByteArray &bytes, int &bodyLength, QString *reason)
{
    if (hasTailByte(bytes))
        bytes.chop(1);
    const int start = trailerStart(bytes, reason);
    if (start < 0)
        return false;
    bytes.truncate(start);
    bodyLength = start;
    return true;
}

// Tests characters only: an empty text passes, so the length is the caller's concern.
bool PackageCheck::isLowercaseHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QByteArray PackageCheck::packageDigest(const QByteArray &payload)
{
    ChainedDigest digest;
    digest.add(payload.constData(), payload.size());
    return digest.finish();
}

QByteArray PackageCheck::builtInPublicKey()
{
    return QByteArray::fromBase64(QByteArray(SigningConfig::publicKeyBase64));
}

bool PackageCheck::verifySignature(const QByteArray &digestText, const QByteArray &signatureText)
{
    return verifySignature(digestText, signatureText, builtInPublicKey());
}

// A key that does not decode makes Crypto++ throw, which ends as false like a signature that does
// not match.
bool PackageCheck::verifySignature(const QByteArray &digestText, const QByteArray &signatureText,
                                   const QByteArray &publicKeyDer)
{
    CryptoPP::byte verified = 0;
    try {
        CryptoPP::ByteQueue queue;
        queue.Put(bytesOf(publicKeyDer.constData()), size_t(publicKeyDer.size()));
        queue.MessageEnd();
        Verifier verifier;
        verifier.AccessKey().Load(queue);

        std::string signature;
        CryptoPP::StringSource(signatureText.toStdString(), true,
                               new CryptoPP::HexDecoder(new CryptoPP::StringSink(signature)));
        // HexDecoder skips characters that are not hexadecimal instead of failing, so a damaged
        // text shows up here as a wrong length. A 2048-bit key needs 256 bytes, that is 512
        // digits.
        if (signature.size() != verifier.SignatureLength()) {
            qCDebug(lcPackage) << "Signature Size Problem";
            return false;
        }

        // By default this filter expects the signature first and the message after it, and puts
        // its verdict as one byte into the sink, which it owns.
        CryptoPP::SignatureVerificationFilter filter(verifier,
                                                     new CryptoPP::ArraySink(&verified, sizeof verified));
        filter.Put(bytesOf(signature.data()), signature.size());
        // Redirector passes the text on without owning the filter, which lives on the stack. The
        // source also signals the end of the message, and that triggers the verification and fills
        // verified.
        CryptoPP::StringSource(digestText.toStdString(), true, new CryptoPP::Redirector(filter));
    } catch (const CryptoPP::Exception &error) {
        qCDebug(lcPackage) << "Message verification failed:" << error.what();
        return false;
    }
    qCDebug(lcPackage) << (verified ? "Signature on message verified" : "Message verification failed");
    return verified != 0;
}
