#pragma once

#include <QString>

// Whether a device accepts a TCP connection on a port: the connection is
// closed at once, without a byte sent, so that a device that is still coming
// up is not handed anything.
class PortProbe
{
public:
    static constexpr int DefaultTimeoutMs = 2000;

    static bool accepts(const QString &address, quint16 port, int timeoutMs = DefaultTimeoutMs);
};
