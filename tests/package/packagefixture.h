#pragma once

#include <QByteArray>
#include <QString>

// Builds packages of any shape with the development key, and the independent
// reference digest (Qt's SHA-256) the tests compare the check against.
class PackageFixture
{
public:
    static QString devPrivateKey();
    static QString devPublicKey();
    // Whether the build trusts the development key; tests that sign skip otherwise.
    static bool buildTrustsDevKey();

    static QByteArray salt();
    // The digest text computed with QCryptographicHash straight from its definition.
    static QByteArray referenceDigest(const QByteArray &payload);
    static QByteArray payload(int size);

    // payload + signature text (over the payload) + trailer + tail.
    static QByteArray package(const QByteArray &payload, const QByteArray &trailer = "&A1&B2&",
                              const QByteArray &tail = QByteArray());
    static bool write(const QString &path, const QByteArray &bytes);

    // Runs a program to its end; returns its exit code, -1 when it did not run.
    static int run(const QString &program, const QStringList &arguments, QByteArray *out = nullptr,
                   QByteArray *err = nullptr, const QByteArray &input = QByteArray());
};
