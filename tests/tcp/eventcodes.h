#pragma once

#include <QList>
#include <QSignalSpy>

// The event codes a connectSig spy has seen, in order.
inline QList<int> codesOf(const QSignalSpy &spy)
{
    QList<int> codes;
    for (const QList<QVariant> &call : spy)
        codes.append(call.at(0).toInt());
    return codes;
}
