#include "cli/consolecontrol.h"

#include "cli/batchrun.h"

#include <QWinEventNotifier>

#include <atomic>

#include <windows.h>

namespace {

// Shared with the handler's threads (one per event): the steps taken and not
// yet handed to the main thread.
SignalSteps steps;
std::atomic<bool> stopPending {false};
std::atomic<bool> breakPending {false};
HANDLE wakeMain = nullptr;
HANDLE runEndedEvent = nullptr;

void endNow()
{
    ::TerminateProcess(::GetCurrentProcess(), UINT(BatchRun::ExitSignalBase + steps.firstSignal()));
}

void wake(std::atomic<bool> &pending)
{
    pending = true;
    ::SetEvent(wakeMain);
}

// Takes one event's step and wakes the main thread; the third Ctrl-C or Ctrl-Break ends at once.
bool takeStep(int number)
{
    switch (steps.take(number)) {
    case SignalSteps::Step::StopStarting:
        wake(stopPending);
        return true;
    case SignalSteps::Step::BreakOff:
        wake(breakPending);
        return false;
    case SignalSteps::Step::EndNow:
        endNow();
        return false;
    case SignalSteps::Step::None:
        return false;
    }
    return false;
}

// The console goes away: hold the process, bounded, until the run is recorded.
void waitForRecords()
{
    if (::WaitForSingleObject(runEndedEvent, ConsoleControl::CloseBreakAfterMs) == WAIT_OBJECT_0)
        return;
    // No counted signal: Windows is about to end the process, which would cut
    // the devices in flight without their records.
    wake(breakPending);
    ::WaitForSingleObject(runEndedEvent, ConsoleControl::CloseWaitMs - ConsoleControl::CloseBreakAfterMs);
}

BOOL WINAPI onConsoleEvent(DWORD type)
{
    takeStep(ConsoleControl::signalNumber(type));
    const bool consoleGoes
        = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (consoleGoes) {
        waitForRecords();
        // Returning lets Windows end the process with a status of its own.
        if (::WaitForSingleObject(runEndedEvent, 0) != WAIT_OBJECT_0)
            endNow();
        // Main returns meanwhile and ends the process with the run's status.
        ::Sleep(ConsoleControl::CloseWaitMs);
    }
    return TRUE;
}

} // namespace

int ConsoleControl::signalNumber(unsigned long eventType)
{
    switch (eventType) {
    case CTRL_C_EVENT:
        return SignalSteps::SignalInterrupt;
    case CTRL_BREAK_EVENT:
        return SignalSteps::SignalTerminate;
    default:
        return SignalSteps::SignalHangup;
    }
}

ConsoleControl::ConsoleControl(QObject *parent)
    : QObject(parent)
{
}

ConsoleControl::~ConsoleControl()
{
    ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

bool ConsoleControl::install()
{
    wakeMain = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    runEndedEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!wakeMain || !runEndedEvent)
        return false;
    notifier = new QWinEventNotifier(wakeMain, this);
    connect(notifier, &QWinEventNotifier::activated, this, &ConsoleControl::deliverPending);
    return ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

bool ConsoleControl::takeHangup()
{
    return takeStep(SignalSteps::SignalHangup);
}

void ConsoleControl::runEnded()
{
    if (runEndedEvent)
        ::SetEvent(runEndedEvent);
}

void ConsoleControl::deliverPending()
{
    // The event object is auto-reset: two events close together wake once.
    // Each event runs on a thread of its own, so a break may be pending
    // before the first step it follows: it waits for that step's wake.
    if (!stopDelivered && stopPending.exchange(false)) {
        stopDelivered = true;
        emit stepped(SignalSteps::Step::StopStarting, steps.firstSignal());
    }
    if (stopDelivered && !breakDelivered && breakPending.exchange(false)) {
        breakDelivered = true;
        emit stepped(SignalSteps::Step::BreakOff, steps.firstSignal());
    }
}
