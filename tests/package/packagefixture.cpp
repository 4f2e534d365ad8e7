/*
 * Puts packages together as payload, signature text, trailer and tail, and works out the expected
 * digest without calling the code under test. The keys are looked up below the source directory,
 * while a macro names the salt file. An unreadable key or salt shows up as false or an empty
 * array, not as a failed test.
 */
#include "packagefixture.h"

#include "core/package/packagecheck.h"
#include "packagesigner.h"
#include "hostcommand.h"
#include "testdirs.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

QString PackageFixture::devPrivateKey()
{
    return TestDirs::sourceDir() + QStringLiteral("/keys/dev-signing-key.pem");
}

QString PackageFixture::devPublicKey()
{
    return TestDirs::sourceDir() + QStringLiteral("/keys/dev-signing-key.pub.pem");
}

bool PackageFixture::buildTrustsDevKey()
{
    QFile file(devPublicKey());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray pem = file.readAll();
    pem.replace("-----BEGIN PUBLIC KEY-----", "").replace("-----END PUBLIC KEY-----", "");
    // What remains is base64 over several lines. simplified() turns the line breaks into single
    // spaces, which are then dropped before decoding.
    return QByteArray::fromBase64(pem.simplified().replace(' ', "")) == PackageCheck::builtInPublicKey();
}

QByteArray PackageFixture::salt()
{
    QFile file(QStringLiteral(PELLMORE_DIGEST_SALT_FILE));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray PackageFixture::referenceDigest(const QByteArray &payload)
{
    QByteArray chain;
    // Each block is hashed with the previous hash behind it, and the first with nothing. A payload
    // of 1025 bytes takes two rounds: bytes 0 to 1023, then the last byte followed by the 32 bytes
    // of the first hash.
    for (int offset = 0; offset < payload.size(); offset += 1024)
        chain = QCryptographicHash::hash(payload.mid(offset, 1024) + chain, QCryptographicHash::Sha256);
    return QCryptographicHash::hash(chain + salt(), QCryptographicHash::Sha256).toHex();
}

QByteArray PackageFixture::payload(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QByteArray PackageFixture::package(const QByteArray &payload, const QByteArray &trailer,
                                   const QByteArray &tail)
{
    // The key is loaded once per process, and a failed load is remembered, so each later call also
    // gives an empty array.
    static PackageSigner signer;
    static const bool loaded = signer.loadKey(devPrivateKey(), nullptr);
    if (!loaded)
        return QByteArray();
    return payload + signer.signatureText(payload) + trailer + tail;
}

bool PackageFixture::write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

int PackageFixture::run(const QString &program, const QStringList &arguments, QByteArray *out,
                        QByteArray *err, const QByteArray &input)
{
    return HostCommand::run(program, TestDirs::hostPaths(arguments), out, err, input);
}
