#include "core/run/deviceoutcome.h"

#include "core/run/runtarget.h"

const QString DeviceOutcome::TimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

QStringList DeviceOutcome::row(bool withTarget) const
{
    QStringList fields {QString::number(number), ended.toString(TimeFormat), address, result, reason.text()};
    if (withTarget)
        fields << RunTarget::typeName(devType) << group << packageName;
    return fields;
}
