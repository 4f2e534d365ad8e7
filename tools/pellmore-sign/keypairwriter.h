#pragma once

#include <QByteArray>
#include <QString>

// Makes a new key pair for signing packages: 2048-bit RSA with the public
// exponent 65537, the shape the configure check of PELLMORE_SIGNING_PUBKEY
// accepts (keys/signing.cmake), written as openssl writes it.
class KeyPairWriter
{
public:
    static constexpr int KeyBits = 2048;
    static constexpr int PublicExponent = 65537;

    // Writes the private key to privatePath as unencrypted PKCS #8 PEM
    // ("BEGIN PRIVATE KEY"), readable by its owner only, and the public key to
    // publicPath as SubjectPublicKeyInfo PEM ("BEGIN PUBLIC KEY"). Neither file
    // may exist; on failure neither is left behind. publicDer (if given) receives
    // the public key's DER.
    static bool write(const QString &privatePath, const QString &publicPath, QByteArray *publicDer,
                      QString *error);

    // PEM armour: Base64 in lines of 64 characters between the BEGIN and END lines.
    static QByteArray pem(const QByteArray &der, const char *label);
};
