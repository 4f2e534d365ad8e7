/*
 * Writes a package whose random payload and signature are seeded by bodyLength alone, so equal
 * lengths give equal bodies, while trailer and tail reach the file but not body.
 */
#include "testpackage.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

TestPackage TestPackage::write(const QString &dir, int bodyLength, const QByteArray &trailer, char tail)
{
    QRandomGenerator random {quint32(bodyLength)};
    // A bodyLength of 5000 gives 4488 payload bytes and 512 of signature; it must not be below
    // 512.
    QByteArray payload(bodyLength - SignatureLength, Qt::Uninitialized);
    for (char &byte : payload)
        byte = char(random.bounded(256));
    QByteArray signature;
    for (int i = 0; i < SignatureLength; ++i)
        signature += "0123456789abcdef"[random.bounded(16)];

    TestPackage package;
    package.body = payload + signature;
    package.path = QDir(dir).filePath(QStringLiteral("firmware-%1.bin").arg(bodyLength));
    QFile file(package.path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(package.body + trailer);
        if (tail)
            file.write(&tail, 1);
    }
    return package;
}
