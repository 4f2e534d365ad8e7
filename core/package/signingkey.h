#pragma once

#include <QByteArray>
#include <QString>

// The key that package signatures are verified against, as an operator sees
// it: its fingerprint is the SHA-256 of its DER SubjectPublicKeyInfo in
// lowercase hex, which is what
//   openssl pkey -pubin -in KEY.pub.pem -outform DER | sha256sum
// prints for the PEM file. Any thread.
class SigningKey
{
public:
    // The mark of a build that trusts the development key, in --version and the
    // window title.
    static constexpr char DevelopmentMark[] = "development key";

    static QString fingerprint(const QByteArray &der);
    // The fingerprint of the key built into this program.
    static QString trustedFingerprint();
    // Whether the built-in key is keys/dev-signing-key.pub.pem (by content),
    // whose private half is public: anyone can sign what such a build accepts.
    static bool isDevelopmentKey();

    // What `program --version` prints: the name and version, marked when the
    // build trusts the development key, then the key's fingerprint; a warning
    // line follows for the development key. Ends in a line end.
    static QString versionText(const QString &program);
    // One line, no line end: the warning of a build that trusts the development key.
    static QString developmentWarning();
};
