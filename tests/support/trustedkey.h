#pragma once

#include <QString>

// What the tests know of the key the build trusts without asking the
// program: the PEM file the build was configured with (PELLMORE_SIGNING_PUBKEY),
// read by openssl.
class TrustedKey
{
public:
    static QString pemPath();
    // What `openssl pkey -pubin -in PEM -outform DER | sha256sum` prints for
    // the PEM public key, without the "  -"; empty when that fails.
    static QString opensslFingerprint(const QString &pem);
    // Whether the build's key has the DER of keys/dev-signing-key.pub.pem.
    static bool isDevelopmentKey();
    // " (development key)" for a build that trusts the development key, else empty.
    static QString mark();
    // The --version text of program, line by line, built from the above.
    static QString versionText(const QString &program);
};
