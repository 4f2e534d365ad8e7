#pragma once

#include <atomic>

// The steps that stop a run, one rule for every front of it: the signals on
// Linux, the console's events on Windows, a caller that went away. The
// first of them starts no further device. Only a second SIGINT or SIGTERM
// (Ctrl-C, Ctrl-Break) breaks the devices in flight off, and a third ends the
// program at once. A hangup (SIGHUP, the console window closed, the caller
// gone) is never counted among them: when a caller's Ctrl-C ends the caller
// and its terminal hangs up, that hangup must not cut the flashes the Ctrl-C
// let finish. It takes the first step when nothing else did, and nothing
// after. The exit status is that of the first event of all. Lock-free: any
// thread, signal handlers included.
class SignalSteps final
{
public:
    enum class Step { None, StopStarting, BreakOff, EndNow };

    // The Linux numbers, which Windows's events take for their exit statuses.
    static constexpr int SignalHangup = 1;
    static constexpr int SignalInterrupt = 2;
    static constexpr int SignalTerminate = 15;
    // The SIGINT or SIGTERM that breaks the devices off, and the one that ends at once.
    static constexpr int BreakingCount = 2;
    static constexpr int EndingCount = 3;

    SignalSteps() = default;
    SignalSteps(const SignalSteps &) = delete;
    SignalSteps &operator=(const SignalSteps &) = delete;

    // Counts one event by its signal number and says what it does.
    Step take(int signalNumber);
    // The first event's signal number (the exit status is 128 + it); 0 before any.
    int firstSignal() const { return first.load(); }

private:
    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                  "signal handlers may only use lock-free atomics");

    std::atomic<int> first {0};
    // SIGINT and SIGTERM only.
    std::atomic<int> stopSignals {0};
    std::atomic<bool> stopped {false};
};
