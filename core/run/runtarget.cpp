/*
 * Maps device type numbers to names and back; both functions must hold the same pairs, or a name
 * would not convert back.
 */
#include "core/run/runtarget.h"

QString RunTarget::typeName(int devType)
{
    if (devType == UpgradeSafely)
        return QStringLiteral("upgrade-safely");
    if (devType == IpPdu)
        return QStringLiteral("ip-pdu");
    return QString();
}

int RunTarget::typeOf(const QString &name)
{
    if (name == QLatin1String("upgrade-safely"))
        return UpgradeSafely;
    if (name == QLatin1String("ip-pdu"))
        return IpPdu;
    return -1;
}
