#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

// The one place where typed address texts are checked and read. The pattern
// admits leading zeros ("010.001.002.003"); every number is read as decimal, so
// the network always reaches 10.1.2.3 and never an octal reading of it.
// 0.x.x.x and 224.x.x.x upward (255.255.255.255 included) are refused as if no
// address, since they reach no single device: a broadcast or multicast would put
// a package on every device that listens.
class Ipv4Address
{
public:
    // Whole-text match of the dotted-decimal pattern, leading zeros allowed,
    // naming a single device.
    static bool isValid(const QString &text);
    // The 32-bit value of a valid text, or nothing.
    static std::optional<quint32> toValue(const QString &text);
    static QString fromValue(quint32 value);
    // "010.001.002.003" -> "10.1.2.3"; an empty string for an invalid text.
    static QString canonical(const QString &text);
    // A null address for an invalid text.
    static QHostAddress toHostAddress(const QString &text);
};
