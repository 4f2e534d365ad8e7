/*
 * Sorts each device outcome into one of four counters and words the totals as one line. A failed
 * or held outcome is also counted under its cause, so the counts of each map add up to its
 * counter.
 */
#include "cli/summaryline.h"

#include "core/run/deviceoutcome.h"

#include <QList>
#include <QPair>
#include <QStringList>

#include <algorithm>

void SummaryLine::add(const DeviceOutcome &outcome)
{
    // Tested first, so an outcome with this result counts as current even when succeeded is set.
    if (outcome.result == QLatin1String("Current")) {
        ++current;
    } else if (outcome.succeeded) {
        ++successful;
    } else if (outcome.reason.category() == OutcomeReason::Category::Held) {
        ++held;
        ++heldBy[outcome.heldBy];
    } else {
        ++failed;
        ++failedBy[outcome.reason.categoryName()];
    }
}

QString SummaryLine::text() const
{
    // The successes are named even at 0, the other parts only when they count something.
    QStringList parts {QStringLiteral("%1 successful").arg(successful)};
    if (current > 0)
        parts << QStringLiteral("%1 current").arg(current);
    if (failed > 0)
        parts << QStringLiteral("%1 failed (%2)").arg(failed).arg(counted(failedBy));
    if (held > 0)
        parts << QStringLiteral("%1 held (%2)").arg(held).arg(counted(heldBy));
    return parts.join(QStringLiteral(", "));
}

// "1 login refused, 1 unreachable": the largest count first, then by name;
// a lone cause goes without its count.
QString SummaryLine::counted(const QMap<QString, int> &counts)
{
    QList<QPair<QString, int>> order;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        order.append({it.key(), it.value()});
    // The map yields its names in order, and a stable sort keeps that order among equal counts: a
    // 1, b 2, c 1 becomes b, a, c.
    std::stable_sort(
        order.begin(), order.end(),
        [](const QPair<QString, int> &a, const QPair<QString, int> &b) { return a.second > b.second; });
    if (order.size() == 1)
        return order.first().first;
    QStringList parts;
    for (const QPair<QString, int> &entry : qAsConst(order))
        parts << QStringLiteral("%1 %2").arg(entry.second).arg(entry.first);
    return parts.join(QStringLiteral(", "));
}
