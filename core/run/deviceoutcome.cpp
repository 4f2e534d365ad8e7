#include "core/run/deviceoutcome.h"

const QString DeviceOutcome::TimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

QStringList DeviceOutcome::row() const
{
    return {QString::number(number), ended.toString(TimeFormat), address, result, reason.text()};
}
