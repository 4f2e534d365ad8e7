#pragma once

#include "cli/signalsteps.h"

#include <QObject>

class QWinEventNotifier;

// Windows: the console's control events take the steps that SIGINT, SIGTERM
// and SIGHUP take on Linux (SignalSteps), with their numbers and exit
// statuses: Ctrl-C as SIGINT (130), Ctrl-Break as SIGTERM (143), the console
// window closed (and a logoff or shutdown) as SIGHUP (129), a hangup that is
// never counted as a second signal. Windows calls the handler on a thread of
// its own; it takes the step and wakes the main thread's event loop through
// an event object, where the steps are handed on as stepped(). A third Ctrl-C
// or Ctrl-Break ends the process at once. Windows ends the process a few
// seconds after a close event's handler returns, whatever it does, so that
// handler waits, bounded, for the run to be recorded: the first step at once;
// should the run not have ended after CloseBreakAfterMs, the devices still in
// flight are broken off all the same, as they would be cut by the end of the
// process without a record; the process ends after CloseWaitMs at the latest.
// One per process; main thread.
class ConsoleControl final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ConsoleControl)

public:
    // Windows allows a close event's handler about five seconds.
    static constexpr unsigned long CloseBreakAfterMs = 1500;
    static constexpr unsigned long CloseWaitMs = 4500;

    explicit ConsoleControl(QObject *parent = nullptr);
    ~ConsoleControl() override;

    // The Linux signal number a console event stands for.
    static int signalNumber(unsigned long eventType);
    // Installs the handler; false when Windows refuses it.
    bool install();
    // The caller went away, a hangup: true when that took the first step,
    // which then follows as stepped().
    bool takeHangup();
    // The run is recorded and the program returns from main: a close
    // event's handler stops holding the process.
    static void runEnded();

signals:
    // Main thread: a step other than None or EndNow, with the first event's
    // signal number for the exit status.
    void stepped(SignalSteps::Step step, int firstSignal);

private:
    void deliverPending();

    QWinEventNotifier *notifier = nullptr;
    bool stopDelivered = false;
    bool breakDelivered = false;
};
