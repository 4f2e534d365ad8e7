#pragma once

#include <QByteArray>
#include <QString>

// A package laid out as the devices expect it: payload, 512 lower-case
// hexadecimal signature characters, trailer, optional tail byte. The signature
// is not a real one: nothing on the transfer path verifies it.
struct TestPackage
{
    QString path;
    QByteArray body; // payload and signature text: what the device must receive

    static constexpr int SignatureLength = 512;

    // tail 0 leaves the package ending in the trailer's last "&".
    static TestPackage write(const QString &dir, int bodyLength, const QByteArray &trailer = "&A1&B2&",
                             char tail = 0);
};
