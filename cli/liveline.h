#pragma once

#include <QString>
#include <QStringList>

// The live line of a run on a terminal: devices done, time gone and an
// estimate of the time left, the devices awaited back from their reboot,
// then the devices in flight with their
// percentage, as many whole entries as the width takes and "+N more" for the
// rest. It never cuts an address.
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
                        int comingBack = 0);
    // "0:42", "1:05:09"
    static QString duration(qint64 ms);
};
