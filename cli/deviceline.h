#pragma once

#include <QString>

struct DeviceOutcome;

// The terminal's line of each device record as a run reports it:
// "[3/40] 127.0.1.7 Failure (login refused: ..., not tried again: the device
// refused the login)". The count is of devices that have ended, never of
// attempts: a record that another attempt follows shows the count so far, so
// that it never runs past the total. An attempt is named only where it says
// something: one that is tried again, or a later one; a failure that no
// attempt follows while the run allowed more says why. Main thread.
class DeviceLine final
{
public:
    explicit DeviceLine(int total);

    // The line of the next record; a final one counts its device.
    QString add(const DeviceOutcome &outcome);

    // "attempt 1 of 3, tried again", "attempt 2 of 3", "not tried again:
    // package bytes were sent"; empty where a run allows one attempt or the
    // first one ended the device.
    static QString attemptDetail(const DeviceOutcome &outcome);
    // "1.0 → 2.0", or the one version read.
    static QString versionChange(const DeviceOutcome &outcome);

private:
    int total = 0;
    int ended = 0;
};
