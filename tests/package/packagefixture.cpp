#include "packagefixture.h"

#include "core/package/packagecheck.h"
#include "packagesigner.h"
#include "testdirs.h"
#ifdef Q_OS_WIN
#include "hostcommand.h"
#endif

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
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
#ifdef Q_OS_WIN
    // Programs of the build machine, found where Debian puts them.
    const QString hostProgram = program.contains(QLatin1Char('/')) ? program : QStringLiteral("/usr/bin/") + program;
    return HostCommand::run(hostProgram, TestDirs::hostPaths(arguments), out, err, input);
#else
    QProcess process;
    process.start(program, TestDirs::hostPaths(arguments));
    if (!process.waitForStarted(30000))
        return -1;
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (out)
        *out = process.readAllStandardOutput();
    if (err)
        *err = process.readAllStandardError();
    return process.exitCode();
#endif
}
