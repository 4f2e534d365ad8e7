#pragma once

#include <QString>

// How a run goes through its devices. The defaults are the window's run: one
// device at a time, four seconds between two devices, one message per 10 ms.
struct RunOptions
{
    static constexpr int MaxAtOnce = 64;
    static constexpr int DefaultPauseMs = 4000;
    static constexpr int DefaultSendIntervalMs = 10;
    // The percentage limit is judged only once this many devices were tried.
    static constexpr int PercentLimitFromDevice = 5;
    // A device that still answers this long after its transfer counts as back
    // from a reboot it never seemed to make.
    static constexpr int DefaultRebootGraceMs = 30 * 1000;
    // The longest wait for a device to come back on the expected version.
    static constexpr int DefaultBackWithinMs = 10 * 60 * 1000;
    // The time between two looks at a device that is rebooting.
    static constexpr int DefaultWatchIntervalMs = 1000;
    // The first pause before a device is tried again; it doubles each time, up to the maximum.
    static constexpr int DefaultRetryDelayMs = 30 * 1000;
    static constexpr int MaxRetryDelayMs = 10 * 60 * 1000;
    static constexpr int MaxRetries = 10;

    // Devices probed and upgraded at the same time, 1..MaxAtOnce.
    int atOnce = 1;
    // Pause of a slot between the end of one device and the start of the next.
    int pauseMs = DefaultPauseMs;
    // Least time between two messages of one "UPGRADE SAFELY" session.
    int sendIntervalMs = DefaultSendIntervalMs;
    // The first `canary` devices go one at a time; the run stops unless all of
    // them are "Successful". 0: off.
    int canary = 0;
    // No further device starts once this many devices failed their transfer
    // (or this percentage of the devices tried, with maxFailuresPercent). 0: off.
    int maxFailures = 0;
    bool maxFailuresPercent = false;
    // Each device is pinged before its transfer, and one that does not answer
    // is not tried. Off: every device is tried directly and its transfer's own
    // limits decide (for networks that filter ICMP).
    bool ping = true;
    // Devices of one group (RunTarget::group) in flight at once, at least 1.
    int groupAtOnce = 1;
    // A device of a group that fails or does not answer holds the rest of its
    // group ("Held"), while the other groups go on.
    bool groupFailureHolds = true;
    // Devices held back (never started) go into the job record too, not only
    // into the journal. The window keeps its tables to the devices it tried.
    bool recordHeldInJob = false;
    // TFTP options each write request asks for (0: not asked, the plain
    // request): blksize 8..65464 and windowsize 1..64. tsize, the package's
    // size, is asked along with either.
    int tftpBlockSize = 0;
    int tftpWindowSize = 0;

    // After a successful transfer the device is watched until it is back from
    // its reboot (RunTarget::verify may say otherwise for one device). The
    // watching takes no slot; a canary and the next device of a group wait
    // for it.
    bool verify = false;
    int rebootGraceMs = DefaultRebootGraceMs;
    int backWithinMs = DefaultBackWithinMs;
    int watchIntervalMs = DefaultWatchIntervalMs;
    // A device already on the expected version is flashed all the same.
    bool force = false;
    // A device that failed before it got a single package byte is tried up to
    // this many times more, after retryDelayMs, doubling each time.
    int retries = 0;
    int retryDelayMs = DefaultRetryDelayMs;
    // The job record's rows also carry the versions read and the time a
    // device took to come back (the terminal's workbook).
    bool proofInJob = false;

    // Reads "K" or "K%" into maxFailures; false with a reason otherwise.
    bool setFailureLimit(const QString &text, QString *error = nullptr);
    // Whether the limit holds back further devices after `failures` failed
    // transfers among `tried` devices.
    bool failureLimitReached(int failures, int tried) const;
    // The pause before attempt `attempt` + 1 of a device (attempt >= 1).
    int retryDelayAfter(int attempt) const;
};
