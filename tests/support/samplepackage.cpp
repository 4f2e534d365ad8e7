/*
 * Writes an image file, has the signing tool turn it into a package, then asks the same tool to
 * verify the result. A failure to write or sign ends up in `error` with `path` left empty, while a
 * failed verification only leaves `trusted` false. The other functions produce image bytes and
 * take a finished package apart for comparison.
 */
#include "samplepackage.h"

#include "testdirs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

int runSigner(const QStringList &arguments, QString *output)
{
    QProcess signer;
    // With both streams merged, the tool's messages reach `error` whichever stream they were
    // printed on.
    signer.setProcessChannelMode(QProcess::MergedChannels);
    // Options and the trailer can go through hostPaths too, since it changes only what begins like
    // a drive path.
    signer.start(TestDirs::tool(QStringLiteral("pellmore-sign")), TestDirs::hostPaths(arguments));
    if (!signer.waitForFinished(60000) || signer.exitStatus() != QProcess::NormalExit) {
        *output = signer.errorString();
        return -1;
    }
    *output = QString::fromLocal8Bit(signer.readAll());
    return signer.exitCode();
}

} // namespace

SamplePackage SamplePackage::make(const QString &dir, const QString &name, const QByteArray &firmware,
                                  const QString &chip)
{
    SamplePackage package;
    const QString image = QDir(dir).filePath(name + QStringLiteral(".img"));
    QFile file(image);
    if (!file.open(QIODevice::WriteOnly) || file.write(firmware) != firmware.size()) {
        package.error = QStringLiteral("cannot write ") + image;
        return package;
    }
    // Closed before signing, as bytes still in the buffer would be missing from what the tool
    // reads.
    file.close();

    const QString path = QDir(dir).filePath(name + QStringLiteral(".bin"));
    QString output;
    QStringList arguments {QStringLiteral("--key"),
                           TestDirs::sourceDir() + QStringLiteral("/keys/dev-signing-key.pem"),
                           QStringLiteral("--trailer"), QStringLiteral("&PDU&test&")};
    if (!chip.isEmpty())
        arguments << QStringLiteral("--chip") << chip;
    const int signedCode
        = runSigner(arguments + QStringList {QStringLiteral("--output"), path, image}, &output);
    if (signedCode != 0) {
        package.error = QStringLiteral("pellmore-sign failed: ") + output;
        return package;
    }
    package.path = path;
    package.trusted = runSigner({QStringLiteral("--verify"), path}, &output) == 0;
    return package;
}

QByteArray SamplePackage::firmware(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The first term alone repeats every 256 bytes; i / 251 shifts it, so byte 0 is 0 and byte 256
    // is (1792 + 1) % 256 = 1.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) % 256);
    return bytes;
}

QByteArray SamplePackage::bodyOf(const QByteArray &package)
{
    // Searching from the end keeps ampersands in the firmware out of it. With "&PDU&test&" closing
    // a package of 110 bytes, the finds are 109, 104 and 100, and the first 100 bytes are
    // returned. The package must contain its three ampersands.
    int position = package.size();
    for (int i = 0; i < 3; ++i)
        position = package.lastIndexOf('&', position - 1);
    return package.left(position);
}

QString SamplePackage::sha256() const
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}
