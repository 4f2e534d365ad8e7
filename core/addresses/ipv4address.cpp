/*
 * Checks dotted-decimal address texts and converts between them and 32-bit values, with toValue as
 * the one gate through which each function taking a text refuses bad input.
 */
#include "core/addresses/ipv4address.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

const QRegularExpression &addressPattern()
{
    // Built once, on first use. The anchoring demands that the whole text match, so even a
    // trailing space or newline is refused.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "\\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\b")));
    return pattern;
}

// 0.0.0.0/8, multicast (224.0.0.0/4) and 240.0.0.0/4 with the broadcast
// address: the first number alone decides.
bool reachesOneDevice(quint32 value)
{
    const quint32 first = value >> 24;
    return first != 0 && first < 224;
}

} // namespace

bool Ipv4Address::isValid(const QString &text)
{
    return toValue(text).has_value();
}

std::optional<quint32> Ipv4Address::toValue(const QString &text)
{
    if (!addressPattern().match(text).hasMatch())
        return std::nullopt;
    quint32 value = 0;
    const QStringList parts = text.split(QLatin1Char('.'));
    for (const QString &part : parts)
        value = (value << 8) | part.toUInt(nullptr, 10);
    if (!reachesOneDevice(value))
        return std::nullopt;
    return value;
}

QString Ipv4Address::fromValue(quint32 value)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value >> 24)
        .arg((value >> 16) & 0xff)
        .arg((value >> 8) & 0xff)
        .arg(value & 0xff);
}

QString Ipv4Address::canonical(const QString &text)
{
    const std::optional<quint32> value = toValue(text);
    return value ? fromValue(*value) : QString();
}

QHostAddress Ipv4Address::toHostAddress(const QString &text)
{
    const std::optional<quint32> value = toValue(text);
    return value ? QHostAddress(*value) : QHostAddress();
}
