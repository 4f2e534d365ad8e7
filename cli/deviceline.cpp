/*
 * Builds the terminal line for a device record. The count and the fixed text come first, then
 * add() gathers optional details and joins them in one pair of brackets, which is left off when
 * there are none. The running count is the only state between calls, so records have to be passed
 * in the order they are reported.
 */
#include "cli/deviceline.h"

#include "core/run/deviceoutcome.h"

#include <QStringList>

DeviceLine::DeviceLine(int total)
    : total(total)
{
}

QString DeviceLine::add(const DeviceOutcome &outcome)
{
    // Counted before the line is built, so a device's final record includes itself: with 2 of 40
    // ended, a final record shows [3/40] and one to be retried [2/40].
    if (outcome.final)
        ++ended;
    // Address and result go in through one arg() call, so a "%1" inside either stays as it is.
    QString line = QStringLiteral("[%1/%2] %3 %4").arg(ended).arg(total).arg(outcome.address, outcome.result);
    QStringList details;
    if (!outcome.reason.isEmpty())
        details.append(outcome.reason.text());
    const QString attempt = attemptDetail(outcome);
    if (!attempt.isEmpty())
        details.append(attempt);
    if (!outcome.versionAfter.isEmpty() || !outcome.versionBefore.isEmpty())
        details.append(QStringLiteral("version %1").arg(versionChange(outcome)));
    if (outcome.backAfterMs >= 0)
        details.append(QStringLiteral("back after %1 s").arg(outcome.backAfterMs / 1000));
    if (!details.isEmpty())
        line += QStringLiteral(" (%1)").arg(details.join(QStringLiteral(", ")));
    return line;
}

QString DeviceLine::attemptDetail(const DeviceOutcome &outcome)
{
    if (outcome.attempts <= 1 || outcome.attempt < 1)
        return QString();
    const QString attempt = QStringLiteral("attempt %1 of %2").arg(outcome.attempt).arg(outcome.attempts);
    if (!outcome.final)
        return attempt + QStringLiteral(", tried again");
    // With 3 attempts allowed, success on the first adds nothing, while success on the second or
    // failure on the third gives "attempt 2 of 3" or "attempt 3 of 3".
    if (outcome.succeeded || outcome.attempt >= outcome.attempts)
        return outcome.attempt > 1 ? attempt : QString();
    // A failure that the run allowed more attempts for, yet ended the device:
    // "attempt 1 of 3" alone would promise attempts that never come.
    const QString why = outcome.reason.retryRuledOut(outcome.bytesSent);
    const QString notAgain
        = QStringLiteral("not tried again: %1")
              .arg(why.isEmpty() ? QStringLiteral("the run started no further attempt") : why);
    return outcome.attempt > 1 ? attempt + QStringLiteral(", ") + notAgain : notAgain;
}

QString DeviceLine::versionChange(const DeviceOutcome &outcome)
{
    if (outcome.versionAfter.isEmpty())
        return outcome.versionBefore;
    if (outcome.versionBefore.isEmpty())
        return outcome.versionAfter;
    return QStringLiteral("%1 \u2192 %2").arg(outcome.versionBefore, outcome.versionAfter);
}
