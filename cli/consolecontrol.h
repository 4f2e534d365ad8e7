#pragma once

#include <QObject>

class QWinEventNotifier;

// Windows: the console's control events take the steps that SIGINT, SIGTERM
// and SIGHUP take on Linux, with their numbers and exit statuses: Ctrl-C as
// SIGINT (130), Ctrl-Break as SIGTERM (143), the console window closed (and a
// logoff or shutdown) as SIGHUP (129). Windows calls the handler on a thread of
// its own; it counts the event and wakes the main thread's event loop through
// an event object, where the first two events are handed on as stepped(). A
// third ends the process at once. The close event ends the process a few
// seconds after its handler returns, so that handler waits, bounded, for the
// run to be recorded: the first step at once, the second (break the devices
// off) if the run has not ended after CloseBreakAfterMs, and the process ends
// after CloseWaitMs at the latest. One per process; main thread.
class ConsoleControl final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConsoleControl)

public:
    // Windows has no such signals; their Linux numbers keep the exit statuses.
    static constexpr int SignalHangup = 1;
    static constexpr int SignalInterrupt = 2;
    static constexpr int SignalTerminate = 15;
    // Windows allows a close event's handler about five seconds.
    static constexpr unsigned long CloseBreakAfterMs = 1500;
    static constexpr unsigned long CloseWaitMs = 4500;

    explicit ConsoleControl(QObject *parent = nullptr);
    ~ConsoleControl() override;

    // The Linux signal number a console event stands for.
    static int signalNumber(unsigned long eventType);
    // Installs the handler; false when Windows refuses it.
    bool install();
    // Something other than a console event took the first step (the caller
    // went away as a hangup would): the next event is the second step, a
    // third still ends at once.
    void countAsFirst(int signalNumber);
    // The run is recorded and the program returns from main: a close
    // event's handler stops holding the process.
    static void runEnded();

signals:
    // Main thread: the first or second event, by its Linux signal number.
    void stepped(int signalNumber);

private:
    void deliverPending();

    QWinEventNotifier *notifier = nullptr;
    int delivered = 0;
};
