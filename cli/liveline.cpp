#include "cli/liveline.h"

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

QString LiveLine::text(int done, int total, qint64 elapsedMs, const QList<Device> &inFlight, int width,
                       int comingBack)
{
    QString line = QStringLiteral("%1/%2 done, %3").arg(done).arg(total).arg(duration(elapsedMs));
    // The pace so far, once there is one.
    if (done > 0 && done < total)
        line += QStringLiteral(", about %1 left").arg(duration(elapsedMs * (total - done) / done));
    if (comingBack > 0)
        line += QStringLiteral(", %1 coming back").arg(comingBack);
    const int room = width - 1;
    // The most whole entries that fit, with "+N more" for those left out.
    for (int shown = inFlight.size(); shown >= 0; --shown) {
        QString candidate = line;
        for (int i = 0; i < shown; ++i)
            candidate += QStringLiteral("  %1 %2%").arg(inFlight.at(i).address).arg(inFlight.at(i).percent);
        if (shown < inFlight.size())
            candidate += QStringLiteral("  +%1 more").arg(inFlight.size() - shown);
        if (candidate.size() <= room)
            return candidate;
    }
    // Not even the count fits: the start of it, and no address at all.
    return line.left(qMax(0, room));
}
