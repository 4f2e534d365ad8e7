#pragma once

#include <QByteArray>
#include <QString>

#include <cryptopp/rsa.h>

// Produces packages that the package check accepts: the payload, the signature
// text over its digest, the trailer and the optional chip digit as tail byte.
class PackageSigner
{
public:
    // Reads an unencrypted PEM RSA private key of 2048 bits, PKCS#8
    // ("BEGIN PRIVATE KEY", openssl's default) or PKCS#1 ("BEGIN RSA PRIVATE KEY").
    bool loadKey(const QString &path, QString *error);

    // The trailer begins with "&", holds exactly three "&", has a non-empty first
    // field and at most 49 bytes. Without a chip digit it must also end in "&",
    // or its last byte would be read back as the tail byte.
    static bool checkTrailer(const QByteArray &trailer, bool withChip, QString *error);
    // Empty (no tail byte) or one hexadecimal digit.
    static bool checkChip(const QByteArray &chip, QString *error);

    // 512 lowercase hex characters: the signature over the payload's digest text.
    QByteArray signatureText(const QByteArray &payload) const;
    // Checks nothing: call checkTrailer and checkChip first.
    QByteArray assemble(const QByteArray &payload, const QByteArray &trailer, const QByteArray &chip) const;

private:
    CryptoPP::RSA::PrivateKey key;
    bool loaded = false;
};
