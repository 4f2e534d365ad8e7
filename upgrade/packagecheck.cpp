/*
 * Decides whether a firmware package is genuine by checking an RSA signature stored inside it.
 * Content is read as payload, signature text and a trailer of fields set off by "&", and it is
 * taken apart from the end: an optional tail byte, the trailer, then the signature. What remains
 * is reduced to a salted, chained SHA-256 whose hex text is verified with the built-in key. The
 * steps share no state: each hands its result to the next, and the first failure ends the check
 * with a reason for the caller. The name test stands apart and looks at the path alone.
 */
#include "upgrade/packagecheck.h"

#include "app/logging.h"
#include "signingconfig.h"

#include <QFile>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <limits>

namespace {

using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::Weak1::MD5>::Verifier;

constexpr char TrailerMark = '&';
constexpr int TrailerMarks = 3;

// Callers may pass a null reason when they need only the verdict.
void setReason(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
}

} // namespace

bool PackageCheck::passesNameTest(const QString &path)
{
    // The match is case-sensitive and may fall anywhere in the string: "fw.bin" passes, "fw.BIN"
    // does not.
    for (const char *part : { "bin", "tar", "qv", "leg" }) {
        if (path.contains(QLatin1String(part)))
            return true;
    }
    return false;
}

bool PackageCheck::checkFileContent(const QString &path, QString *reason)
{
    return checkContent(readFile(path), reason);
}

// The package is taken by value because it is cut down in place; the caller's array keeps its
// content.
bool PackageCheck::checkContent(QByteArray package, QString *reason)
{
    if (package.isEmpty()) {
        setReason(reason, QStringLiteral("readFile: the file cannot be read or is empty"));
        return false;
    }
    int bodyLength = 0;
    if (!splitTrailer(package, bodyLength, reason))
        return false;
    // Equality is refused too, so at least one payload byte is left to digest.
    if (bodyLength <= SignatureTextLength) {
        setReason(reason, QStringLiteral("body: %1 bytes before the trailer, more than the %2-byte signature "
                                         "text needed")
                              .arg(bodyLength)
                              .arg(SignatureTextLength));
        return false;
    }
    // With a 512-character signature text, a body of 1512 bytes gives a payload of 1000 and a
    // signature at offsets 1000 to 1511. The signature has to be copied out before the truncation
    // drops it.
    const int payloadLength = bodyLength - SignatureTextLength;
    const QByteArray signatureText = package.mid(payloadLength, SignatureTextLength);
    package.truncate(payloadLength);
    // Checked before the digest: no reason to digest a package whose signature
    // text is malformed anyway.
    if (!isLowercaseHex(signatureText)) {
        setReason(reason, QStringLiteral("signature text: not 512 lowercase hexadecimal characters"));
        return false;
    }
    const QByteArray digestText = packageDigest(package);
    if (!verifySignature(digestText, signatureText)) {
        setReason(reason, QStringLiteral("verifySignature: the signature does not match the payload "
                                         "under the built-in key"));
        return false;
    }
    return true;
}

// An empty result stands for an open error, an oversized file, a read error and a file of no bytes
// alike; the log tells the first three apart.
QByteArray PackageCheck::readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCDebug(lcPackage) << "open file err" << path << file.errorString();
        return QByteArray();
    }
    const qint64 size = file.size();
    // A QByteArray holds less than 2 GiB; no firmware comes near that.
    if (size >= std::numeric_limits<int>::max() - 64) {
        qCDebug(lcPackage) << "open file err" << path << "too large:" << size;
        return QByteArray();
    }
    QByteArray bytes(int(size), Qt::Uninitialized);
    const qint64 got = file.read(bytes.data(), size);
    if (got < 0) {
        qCDebug(lcPackage) << "open file err" << path << file.errorString();
        return QByteArray();
    }
    // A read may deliver fewer bytes than the size announced, and the uninitialized rest must not
    // reach the digest.
    bytes.truncate(int(got));
    return bytes;
}

bool PackageCheck::hasTailByte(const QByteArray &package)
{
    return !package.isEmpty() && !package.endsWith(TrailerMark);
}

// Returns the index of the third "&" counted from the end, or -1 with a reason. In "XY&12&34&",
// leaving the minimum length aside, the marks are met at 8, 5 and 2, so the result is 2 and the
// body is "XY".
int PackageCheck::trailerStart(const QByteArray &data, QString *reason)
{
    const int n = data.size();
    if (n < MinDataLength) {
        setReason(reason, QStringLiteral("splitTrailer: %1 bytes without the tail byte, at least %2 needed")
                              .arg(n)
                              .arg(MinDataLength));
        return -1;
    }
    int marks = 0;
    int secondMark = -1;
    // The lowest index read is n - MaxTrailerLength, so MinDataLength must not be smaller than
    // MaxTrailerLength.
    for (int i = n - 1; i >= n - MaxTrailerLength; --i) {
        if (data.at(i) != TrailerMark)
            continue;
        ++marks;
        if (marks == 2)
            secondMark = i;
        if (marks == TrailerMarks) {
            if (secondMark == i + 1) {
                setReason(reason, QStringLiteral("splitTrailer: the trailer's first field is empty (\"&&\")"));
                return -1;
            }
            return i;
        }
    }
    setReason(reason, QStringLiteral("splitTrailer: fewer than three \"&\" in the last %1 bytes")
                          .arg(MaxTrailerLength));
    return -1;
}

// On success bytes holds just the body and bodyLength equals its size. On failure bodyLength is
// untouched, though the tail byte may already be gone.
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

// Needed because Crypto++'s HexDecoder accepts capitals and skips characters that are not hex
// digits. Empty text passes, so the length is the caller's concern.
bool PackageCheck::isLowercaseHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Each block is hashed together with the digest of the block before it: H1 = SHA256(B1), H2 =
// SHA256(B2 + H1), and so on. The result is the hex text of SHA256(Hn + salt), 64 lowercase
// characters.
QByteArray PackageCheck::packageDigest(const QByteArray &payload)
{
    // Crypto++ rather than QCryptographicHash: it uses the CPU's SHA extensions,
    // several times faster on the large images this runs over on the GUI thread.
    CryptoPP::SHA256 sha;
    QByteArray chain;
    const char *data = payload.constData();
    for (int offset = 0; offset < payload.size(); offset += DigestBlockSize) {
        const int blockLength = qMin(DigestBlockSize, payload.size() - offset);
        sha.Update(reinterpret_cast<const CryptoPP::byte *>(data + offset), size_t(blockLength));
        // Empty in the first round, so the first block is hashed alone.
        sha.Update(reinterpret_cast<const CryptoPP::byte *>(chain.constData()), size_t(chain.size()));
        chain.resize(CryptoPP::SHA256::DIGESTSIZE);
        // Final also resets the hash object, which lets the next round reuse it.
        sha.Final(reinterpret_cast<CryptoPP::byte *>(chain.data()));
        qCDebug(lcPackage).nospace() << chain.size() << " sha256 " << chain << "   string " << chain.toHex();
    }
    QByteArray last(CryptoPP::SHA256::DIGESTSIZE, Qt::Uninitialized);
    sha.Update(reinterpret_cast<const CryptoPP::byte *>(chain.constData()), size_t(chain.size()));
    sha.Update(SigningConfig::digestSalt, sizeof SigningConfig::digestSalt);
    sha.Final(reinterpret_cast<CryptoPP::byte *>(last.data()));
    qCDebug(lcPackage).nospace() << " last sha256 " << last << "   string " << last.toHex();
    qCDebug(lcPackage).nospace() << "Last md5Str" << last;
    return last.toHex();
}

QByteArray PackageCheck::builtInPublicKey()
{
    return QByteArray::fromBase64(QByteArray(SigningConfig::publicKeyBase64));
}

bool PackageCheck::verifySignature(const QByteArray &digestText, const QByteArray &signatureText)
{
    // Stays 0 unless the filter writes a positive result, so a check that never completes counts
    // as failed.
    CryptoPP::byte verified = 0;
    try {
        const QByteArray der = builtInPublicKey();
        CryptoPP::ByteQueue queue;
        queue.Put(reinterpret_cast<const CryptoPP::byte *>(der.constData()), size_t(der.size()));
        queue.MessageEnd();
        Verifier verifier;
        verifier.AccessKey().Load(queue);

        std::string signature;
        CryptoPP::StringSource(signatureText.toStdString(), true,
                               new CryptoPP::HexDecoder(new CryptoPP::StringSink(signature)));
        if (signature.size() != verifier.SignatureLength()) {
            qCDebug(lcPackage) << "Signature Size Problem";
            return false;
        }

        CryptoPP::SignatureVerificationFilter filter(
            verifier, new CryptoPP::ArraySink(&verified, sizeof verified));
        // By default the filter expects the signature ahead of the message, so this order matters.
        // The signed message is the digest's hex text, not its raw bytes.
        filter.Put(reinterpret_cast<const CryptoPP::byte *>(signature.data()), signature.size());
        // The source signals the end of the message through the Redirector, which makes the filter
        // write its verdict; the Redirector does not own the filter, which lives on the stack.
        CryptoPP::StringSource(digestText.toStdString(), true, new CryptoPP::Redirector(filter));
    } catch (const CryptoPP::Exception &error) {
        qCDebug(lcPackage) << "Message verification failed:" << error.what();
        return false;
    }
    qCDebug(lcPackage) << (verified ? "Signature on message verified" : "Message verification failed");
    return verified != 0;
}
