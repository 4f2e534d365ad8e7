#include "cli/consolecontrol.h"

#include "cli/batchrun.h"

#include <QWinEventNotifier>

#include <atomic>

#include <windows.h>

namespace {

// Shared with the handler's thread: events seen, their signal numbers in
// order, the first one's for the exit status.
std::atomic<int> eventsSeen {0};
std::atomic<int> eventNumbers[2] = {{0}, {0}};
std::atomic<int> firstNumber {0};
HANDLE wakeMain = nullptr;
HANDLE runEndedEvent = nullptr;

void endNow()
{
    ::TerminateProcess(::GetCurrentProcess(), UINT(BatchRun::ExitSignalBase + firstNumber.load()));
}

// Counts one event and wakes the main thread; the third ends at once.
void takeStep(int number)
{
    const int seen = eventsSeen.fetch_add(1);
    if (seen == 0)
        firstNumber = number;
    if (seen >= 2)
        endNow();
    eventNumbers[seen] = number;
    ::SetEvent(wakeMain);
}

// The console goes away: hold the process, bounded, until the run is recorded.
void waitForRecords()
{
    if (::WaitForSingleObject(runEndedEvent, ConsoleControl::CloseBreakAfterMs) == WAIT_OBJECT_0)
        return;
    if (eventsSeen.load() < 2)
        takeStep(ConsoleControl::SignalHangup);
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
        return SignalInterrupt;
    case CTRL_BREAK_EVENT:
        return SignalTerminate;
    default:
        return SignalHangup;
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

void ConsoleControl::countAsFirst(int signalNumber)
{
    int expected = 0;
    if (eventsSeen.compare_exchange_strong(expected, 1)) {
        firstNumber = signalNumber;
        eventNumbers[0] = signalNumber;
        delivered = 1;
    }
}

void ConsoleControl::runEnded()
{
    if (runEndedEvent)
        ::SetEvent(runEndedEvent);
}

void ConsoleControl::deliverPending()
{
    // The event object is auto-reset: two events close together wake once.
    // An event counted but not yet stored by the handler's thread is taken
    // at the next wake, which its SetEvent brings.
    const int seen = qMin(eventsSeen.load(), 2);
    while (delivered < seen) {
        const int number = eventNumbers[delivered].load();
        if (number == 0)
            break;
        ++delivered;
        emit stepped(number);
    }
}
