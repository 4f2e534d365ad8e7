/*
 * Formats one device's record into text columns. The full row appends the target columns, which in
 * turn end with the proof columns, so a change in an inner list shifts or widens every longer one.
 */
#include "core/run/deviceoutcome.h"

#include "core/run/runjournal.h"
#include "core/run/runtarget.h"

const QString DeviceOutcome::TimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

QStringList DeviceOutcome::row(bool withTarget) const
{
    QStringList fields {QString::number(number), RunJournal::timeText(ended), address, result, reason.text()};
    if (withTarget)
        fields += targetFields();
    return fields;
}

QStringList DeviceOutcome::targetFields() const
{
    const qint64 rate = throughput();
    // An unknown rate becomes an empty field rather than being dropped, so later columns keep
    // their place.
    return QStringList {RunTarget::typeName(devType),
                        group,
                        packageName,
                        transferNote,
                        rate >= 0 ? QString::number(rate) : QString(),
                        attemptText()}
           + proofFields();
}

QStringList DeviceOutcome::proofFields() const
{
    // Whole seconds are what an operator reads; a device back within the
    // first second is back after 0.
    return {versionBefore, versionAfter, backAfterMs >= 0 ? QString::number(backAfterMs / 1000) : QString()};
}

QString DeviceOutcome::attemptText() const
{
    if (attempts <= 1 || attempt < 1)
        return QString();
    return QStringLiteral("%1 of %2").arg(attempt).arg(attempts);
}

qint64 DeviceOutcome::throughput() const
{
    // Without this choice the wait for the reboot would lower the rate.
    const QDateTime end = transferEnded.isValid() ? transferEnded : ended;
    if (bytesSent <= 0 || !started.isValid() || !end.isValid())
        return -1;
    // 3,000,000 bytes in 1,500 ms give 2,000,000 a second; the minimum of 1 ms avoids dividing by
    // zero.
    return bytesSent * 1000 / qMax<qint64>(1, started.msecsTo(end));
}
