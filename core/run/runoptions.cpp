/*
 * Parses the operator's failure limit and works out when a run starts no further devices and how
 * long a retry waits.
 */
#include "core/run/runoptions.h"

#include <QRegularExpression>

bool RunOptions::setFailureLimit(const QString &text, QString *error)
{
    // Nine digits at most keep toInt() within int; zero or more than 100% is refused below.
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,9})(%?)$"));
    const QRegularExpressionMatch match = pattern.match(text);
    const int value = match.hasMatch() ? match.captured(1).toInt() : 0;
    const bool percent = match.hasMatch() && !match.captured(2).isEmpty();
    if (value < 1 || (percent && value > 100)) {
        if (error)
            *error = QStringLiteral("the failure limit \"%1\" is neither a count from 1 nor a percentage "
                                    "from 1% to 100%")
                         .arg(text.left(40));
        return false;
    }
    // Set only after the check, so refused text leaves the earlier limit standing.
    maxFailures = value;
    maxFailuresPercent = percent;
    return true;
}

bool RunOptions::failureLimitReached(int failures, int tried) const
{
    if (maxFailures <= 0)
        return false;
    if (!maxFailuresPercent)
        return failures >= maxFailures;
    // With 20%, 1 failure in 5 tried reaches it: 100 >= 100.
    return tried >= PercentLimitFromDevice && qint64(failures) * 100 >= qint64(maxFailures) * tried;
}

int RunOptions::retryDelayAfter(int attempt) const
{
    qint64 delay = qMax(0, retryDelayMs);
    // From 30 s, attempt 5 gives 480 s and attempt 6 the 600 s cap; stopping there prevents
    // overflow.
    for (int i = 1; i < attempt && delay < MaxRetryDelayMs; ++i)
        delay *= 2;
    return int(qMin<qint64>(delay, MaxRetryDelayMs));
}
