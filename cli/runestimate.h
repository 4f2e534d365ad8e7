#pragma once

#include "core/run/runoptions.h"

#include <QList>
#include <QString>

// How long a run of some devices will take, as the run's rules would
// schedule them: up to RunOptions::atOnce slots side by side, each pausing
// after its device; the first `canary` devices one at a time, each waited for
// to its end (back from its reboot when it is watched) before the next
// starts; at most groupAtOnce devices of a group at once, each keeping its
// group's place until it is back. A watched device takes no slot while it
// reboots. Retries and held devices are not foreseen. Any thread.
class RunEstimate final
{
public:
    // What --check assumes for the wait of a device watched back from its
    // reboot, which it cannot measure; at most the run's back-within time.
    static constexpr int AssumedBackMs = 2 * 60 * 1000;

    struct Device
    {
        qint64 slotMs = 0; // the transfer, or the ping limit of a silent device
        qint64 backMs = 0; // from the end of the transfer until it is back; 0 when not watched
        QString group; // empty: none
    };

    // From the first device's start until the last one ended, devices in list order.
    static qint64 durationMs(const QList<Device> &devices, const RunOptions &options);
};
