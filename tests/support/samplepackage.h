#pragma once

#include <QByteArray>
#include <QString>

// A package made by the real signing tool, pellmore-sign, with the development key.
struct SamplePackage
{
    QString path;
    // False when the build trusts another key than the development one: the
    // package then fails the program's check, and tests that need it skip.
    bool trusted = false;
    QString error; // empty when the package was written

    // Signs `firmware` with the trailer "&PDU&test&" and the chip digit (none
    // when empty), as DIR/NAME.bin.
    static SamplePackage make(const QString &dir, const QString &name, const QByteArray &firmware,
                              const QString &chip = QString());

    // The SHA-256 of the file at path, in lower-case hexadecimal.
    QString sha256() const;

    // Bytes that are no multiple of any block size and vary from block to block.
    static QByteArray firmware(int size);
    // What an "UPGRADE SAFELY" device must receive of a package: everything
    // before its trailer.
    static QByteArray bodyOf(const QByteArray &package);
};
