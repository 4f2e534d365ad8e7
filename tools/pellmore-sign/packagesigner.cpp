/*
 * Signs a payload with an RSA private key read from a PEM file and joins the package from its
 * parts. loadKey has to succeed before signatureText or assemble is called, since both use the key
 * it stores. checkTrailer and checkChip need no key and only judge the parts a caller means to
 * pass to assemble. Failures come back as false plus a message.
 */
#include "packagesigner.h"

#include "core/package/packagecheck.h"

#include <QFile>
#include <QRegularExpression>

// Has to stand before md5.h, which otherwise warns at compile time.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>

namespace {

using Signer = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::Weak1::MD5>::Signer;

constexpr int KeyBits = 2048;
constexpr qint64 MaxKeyFileSize = 64 * 1024;

void setError(QString *error, const QString &text)
{
    // Callers may pass null; the message is then dropped and only the return value tells.
    if (error)
        *error = text;
}

} // namespace

bool PackageSigner::loadKey(const QString &path, QString *error)
{
    // A failed reload leaves the signer unloaded, even if an earlier key was good.
    loaded = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("cannot read the key %1: %2").arg(path, file.errorString()));
        return false;
    }
    // A longer file is cut here, not refused; if the END line falls beyond the cut, the match
    // below fails.
    const QByteArray pem = file.read(MaxKeyFileSize);
    // Group 1 is "RSA " or empty, and \1 makes the END line repeat it, so it also tells the two
    // formats apart.
    static const QRegularExpression block(QStringLiteral(
        "-----BEGIN (RSA |)PRIVATE KEY-----\\s*([A-Za-z0-9+/=\\s]+)-----END \\1PRIVATE KEY-----"));
    const QRegularExpressionMatch match = block.match(QString::fromLatin1(pem));
    if (!match.hasMatch()) {
        const bool encrypted = pem.contains("ENCRYPTED");
        setError(
            error,
            encrypted
                ? QStringLiteral("the key %1 is encrypted; decrypt it with: openssl pkey -in %1").arg(path)
                : QStringLiteral("the key %1 is not a PEM RSA private key").arg(path));
        return false;
    }
    const bool pkcs1 = !match.captured(1).isEmpty();
    const QByteArray der = QByteArray::fromBase64(
        match.captured(2).remove(QRegularExpression(QStringLiteral("\\s"))).toLatin1());
    try {
        CryptoPP::ByteQueue queue;
        queue.Put(reinterpret_cast<const CryptoPP::byte *>(der.constData()), size_t(der.size()));
        queue.MessageEnd();
        // PKCS#1 holds the bare RSA numbers, while Load expects the PKCS#8 wrapper around them.
        if (pkcs1)
            key.BERDecodePrivateKey(queue, false, queue.MaxRetrievable());
        else
            key.Load(queue);
        CryptoPP::AutoSeededRandomPool rng;
        // Level 1 checks that the key's numbers fit together; it does not test the factors for
        // primality.
        if (!key.Validate(rng, 1)) {
            setError(error, QStringLiteral("the key %1 is not a consistent RSA private key").arg(path));
            return false;
        }
    } catch (const CryptoPP::Exception &e) {
        setError(
            error,
            QStringLiteral("the key %1 cannot be decoded: %2").arg(path, QString::fromStdString(e.what())));
        return false;
    }
    // 2048 bits make a 256-byte signature, hence 512 hex characters.
    if (key.GetModulus().BitCount() != KeyBits) {
        setError(error, QStringLiteral("the key %1 has %2 bits, packages need a %3-bit RSA key")
                            .arg(path)
                            .arg(key.GetModulus().BitCount())
                            .arg(KeyBits));
        return false;
    }
    loaded = true;
    return true;
}

bool PackageSigner::checkTrailer(const QByteArray &trailer, bool withChip, QString *error)
{
    if (!trailer.startsWith('&')) {
        setError(error, QStringLiteral("the trailer must begin with \"&\""));
        return false;
    }
    if (trailer.count('&') != 3) {
        setError(
            error,
            QStringLiteral("the trailer must hold exactly three \"&\", it holds %1").arg(trailer.count('&')));
        return false;
    }
    // Three "&" were counted above, so index 1 exists; "&&a&" is refused here.
    if (trailer.at(1) == '&') {
        setError(error, QStringLiteral("the trailer's first field (between the first two \"&\") is empty"));
        return false;
    }
    if (trailer.size() > PackageCheck::MaxTrailerLength) {
        setError(error, QStringLiteral("the trailer has %1 bytes, at most %2 are allowed")
                            .arg(trailer.size())
                            .arg(PackageCheck::MaxTrailerLength));
        return false;
    }
    // "&a&b&" passes without a chip; "&a&b&c" passes only with one.
    if (!withChip && !trailer.endsWith('&')) {
        setError(error, QStringLiteral("a trailer that does not end in \"&\" needs --chip, or its last byte "
                                       "would be read as the chip digit"));
        return false;
    }
    return true;
}

bool PackageSigner::checkChip(const QByteArray &chip, QString *error)
{
    static const QRegularExpression digit(QStringLiteral("^[0-9A-Fa-f]$"));
    if (chip.isEmpty() || digit.match(QString::fromLatin1(chip)).hasMatch())
        return true;
    setError(error, QStringLiteral("the chip must be one hexadecimal digit (0-9, a-f)"));
    return false;
}

QByteArray PackageSigner::signatureText(const QByteArray &payload) const
{
    Q_ASSERT(loaded);
    // The signer's MD5 runs over this text, not over the payload itself.
    const std::string digestText = PackageCheck::packageDigest(payload).toStdString();
    std::string hex;
    CryptoPP::AutoSeededRandomPool rng;
    const Signer signer(key);
    // The source pumps everything in its constructor, so hex is complete after this statement;
    // each filter owns the one attached to it.
    CryptoPP::StringSource(digestText, true,
                           new CryptoPP::SignerFilter(
                               rng, signer, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false)));
    return QByteArray::fromStdString(hex);
}

QByteArray PackageSigner::assemble(const QByteArray &payload, const QByteArray &trailer,
                                   const QByteArray &chip) const
{
    // Parts are joined without separators: 1000 payload bytes, "&a&b&" and a chip give 1000 + 512
    // + 5 + 1 = 1518.
    const QByteArray signature = signatureText(payload);
    QByteArray package;
    package.reserve(payload.size() + signature.size() + trailer.size() + chip.size());
    package.append(payload).append(signature).append(trailer).append(chip);
    return package;
}
