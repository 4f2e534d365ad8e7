#pragma once

#include "core/run/runengine.h"

#include <QList>
#include <QString>

// The live line of a run on a terminal: devices done of the total, time
// gone, an estimate of the time left at the pace so far, what the run waits
// for (the next retry, the devices coming back from their reboot), then the
// devices in flight with their percentage, as many whole entries as the width
// takes and "+N more" for the rest. It never cuts an address. While the run
// only waits, the estimate is left out: it would just grow with the waiting.
class LiveLine
{
public:
    struct Device
    {
        QString address;
        int percent = 0;
    };

    // The line for a terminal of `width` columns; it stays one column short
    // of the width, so that the cursor never wraps.
    static QString text(int done, int total, qint64 elapsedMs, const QList<Device> &inFlight, int width,
                        const QList<RunEngine::Waiting> &waits = {});
    // "waiting: 127.0.1.7 retry in 25 s, 2 coming back (longest 40 s)"; empty
    // when nothing is waited for.
    static QString waitingText(const QList<RunEngine::Waiting> &waits);
    // "0:42", "1:05:09"
    static QString duration(qint64 ms);

private:
    // "25 s" below two minutes, else as duration().
    static QString shortTime(qint64 ms);
};
