#include "cli/signalsteps.h"

SignalSteps::Step SignalSteps::take(int signalNumber)
{
    int none = 0;
    first.compare_exchange_strong(none, signalNumber);
    if (signalNumber != SignalHangup) {
        const int count = stopSignals.fetch_add(1) + 1;
        if (count >= EndingCount)
            return Step::EndNow;
        if (count == BreakingCount)
            return Step::BreakOff;
    }
    // The first SIGINT or SIGTERM after a hangup adds nothing: the devices
    // have stopped starting already, and it is not yet the second.
    return stopped.exchange(true) ? Step::None : Step::StopStarting;
}
