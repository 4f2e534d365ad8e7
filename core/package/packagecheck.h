#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class PackageImage;

// Byte-level test of a signed upgrade package:
//   payload | 512 lowercase hex signature | "&"-trailer (4..49 bytes) | optional tail byte
// The signature is RSA PKCS#1 v1.5 with MD5 over the 64-character text of a
// chained, salted SHA-256 digest of the payload. Key and salt are build settings.
// Free of widgets so that the window, pellmore-sign and the tests share it.
class PackageCheck
{
public:
    static constexpr int SignatureTextLength = 512;
    static constexpr int SignatureLength = 256;
    static constexpr int MaxTrailerLength = 49;
    // Shortest data (tail byte set aside) that the trailer scan looks at.
    static constexpr int MinDataLength = 51;
    static constexpr int DigestBlockSize = 1024;
    static constexpr int DigestTextLength = 64;
    static constexpr int SaltLength = 10;

    // The test applied to the file field's text for every device type: the text
    // (folders included) holds one of nameWords(): "bin", "tar", "qv" or "leg".
    static bool passesNameTest(const QString &path);
    static const QStringList &nameWords();
    // A SHA-256 as an operator writes it down (64 hexadecimal digits, either
    // case), in the lower case PackageImage::sha256() gives; empty when the
    // text is no SHA-256.
    static QString sha256Text(const QString &text);

    // The whole content test, of a file or of bytes already in memory. On
    // rejection `reason` (if given) names the step that failed and why.
    static bool checkFileContent(const QString &path, QString *reason = nullptr);
    static bool checkContent(const QByteArray &package, QString *reason = nullptr);
    // The same test of a private copy taken for a run.
    static bool checkImage(const PackageImage &image, QString *reason = nullptr);
    // The private copy a run sends: taken from the regular file at path, never
    // empty and, with checkContent, passed through the content test. Null with a
    // reason otherwise ("the file is empty" for an empty copy).
    static std::shared_ptr<const PackageImage> takeCopy(const QString &path, bool checkContent,
                                                        QString *reason = nullptr);

    // The whole file, or an empty array when it cannot be read.
    static QByteArray readFile(const QString &path);
    // Removes the tail byte (if any) and the trailer from `bytes` and sets
    // `bodyLength` to what remains; on failure `bytes` may have lost its tail byte.
    static bool splitTrailer(QByteArray &bytes, int &bodyLength, QString *reason = nullptr);
    // The 64-character lowercase hex digest text of the payload.
    static QByteArray packageDigest(const QByteArray &payload);
    // RSA verification of the signature text against the built-in key, or
    // against the key given as DER SubjectPublicKeyInfo.
    static bool verifySignature(const QByteArray &digestText, const QByteArray &signatureText);
    static bool verifySignature(const QByteArray &digestText, const QByteArray &signatureText,
                                const QByteArray &publicKeyDer);

    // Pieces of the layout that the TCP session reuses.
    // True when the last byte is not "&" and is therefore the tail byte.
    static bool hasTailByte(const QByteArray &package);
    // Index of the trailer in `data` (tail byte already set aside), or -1.
    static int trailerStart(const QByteArray &data, QString *reason = nullptr);
    static bool isLowercaseHex(const QByteArray &text);

    // The built-in key as DER SubjectPublicKeyInfo.
    static QByteArray builtInPublicKey();
};
