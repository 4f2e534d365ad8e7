#include "cli/liveline.h"

#include <QStringList>

#include <algorithm>

namespace {

constexpr qint64 SecondsShownUpToMs = 120 * 1000;

} // namespace

QString LiveLine::duration(qint64 ms)
{
    const qint64 seconds = qMax<qint64>(0, ms / 1000);
    const qint64 hours = seconds / 3600;
    const QString minutesAndSeconds
        = QStringLiteral("%1:%2")
              .arg(hours > 0 ? (seconds / 60) % 60 : seconds / 60, hours > 0 ? 2 : 1, 10, QLatin1Char('0'))
              .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QStringLiteral("%1:%2").arg(hours).arg(minutesAndSeconds) : minutesAndSeconds;
}

QString LiveLine::shortTime(qint64 ms)
{
    if (ms < SecondsShownUpToMs)
        return QStringLiteral("%1 s").arg(qMax<qint64>(0, ms) / 1000);
    return duration(ms);
}

QString LiveLine::waitingText(const QList<RunEngine::Waiting> &waits)
{
    QList<RunEngine::Waiting> retries;
    int comingBack = 0;
    qint64 longestBackMs = 0;
    for (const RunEngine::Waiting &wait : waits) {
        if (wait.retry) {
            retries.append(wait);
        } else {
            ++comingBack;
            longestBackMs = qMax(longestBackMs, wait.ms);
        }
    }
    QStringList parts;
    if (!retries.isEmpty()) {
        const auto next = std::min_element(
            retries.cbegin(), retries.cend(),
            [](const RunEngine::Waiting &a, const RunEngine::Waiting &b) { return a.ms < b.ms; });
        // A retry due in 24.3 s is "in 25 s": it never shows 0 while still ahead.
        QString text = QStringLiteral("%1 retry in %2").arg(next->address, shortTime(next->ms + 999));
        if (retries.size() > 1)
            text += QStringLiteral(" and %1 more").arg(retries.size() - 1);
        parts << text;
    }
    if (comingBack == 1)
        parts << QStringLiteral("1 coming back (%1)").arg(shortTime(longestBackMs));
    else if (comingBack > 1)
        parts << QStringLiteral("%1 coming back (longest %2)").arg(comingBack).arg(shortTime(longestBackMs));
    if (parts.isEmpty())
        return QString();
    return QStringLiteral("waiting: ") + parts.join(QStringLiteral(", "));
}

QString LiveLine::text(int done, int total, qint64 elapsedMs, const QList<Device> &inFlight, int width,
                       const QList<RunEngine::Waiting> &waits)
{
    QString line = QStringLiteral("%1/%2 done, %3").arg(done).arg(total).arg(duration(elapsedMs));
    // The pace so far, once there is one, and while devices are in flight or
    // nothing is waited for.
    const bool onlyWaiting = inFlight.isEmpty() && !waits.isEmpty();
    if (done > 0 && done < total && !onlyWaiting)
        line += QStringLiteral(", about %1 left").arg(duration(elapsedMs * (total - done) / done));
    const QString waiting = waitingText(waits);
    const int room = width - 1;
    // What is waited for goes before the devices in flight; it is left out
    // only when not even the count of those fits beside it.
    const QStringList heads
        = waiting.isEmpty() ? QStringList {line} : QStringList {line + QStringLiteral(", ") + waiting, line};
    for (const QString &head : heads) {
        // The most whole entries that fit, with "+N more" for those left out.
        for (int shown = inFlight.size(); shown >= 0; --shown) {
            QString candidate = head;
            for (int i = 0; i < shown; ++i)
                candidate
                    += QStringLiteral("  %1 %2%").arg(inFlight.at(i).address).arg(inFlight.at(i).percent);
            if (shown < inFlight.size())
                candidate += QStringLiteral("  +%1 more").arg(inFlight.size() - shown);
            if (candidate.size() <= room)
                return candidate;
        }
    }
    // Not even the count fits: the start of it, and no address at all.
    return line.left(qMax(0, room));
}
