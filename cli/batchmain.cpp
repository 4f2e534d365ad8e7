#include "cli/batchoptions.h"
#include "cli/batchrun.h"
#include "cli/callerwatch.h"
#include "cli/environmentsecrets.h"
#include "cli/signalsteps.h"
#include "core/package/signingkey.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>

#ifdef Q_OS_WIN
#include "cli/consolecontrol.h"

#include <io.h>
#include <windows.h>

namespace {

// A copy of standard error that programs started by the run (ping) do not inherit.
std::FILE *openErrorCopy()
{
    const int copy = ::_dup(2);
    if (copy < 0)
        return nullptr;
    ::SetHandleInformation(HANDLE(::_get_osfhandle(copy)), HANDLE_FLAG_INHERIT, 0);
    return ::_fdopen(copy, "w");
}

} // namespace
#else
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
SignalSteps signalSteps;
static_assert(SIGHUP == SignalSteps::SignalHangup && SIGINT == SignalSteps::SignalInterrupt
                  && SIGTERM == SignalSteps::SignalTerminate,
              "the exit statuses are the Linux signal numbers");

// Counts a SIGINT, SIGTERM or SIGHUP (or the caller gone, as a hangup) and
// hands the step it takes to the event loop; the third SIGINT or SIGTERM ends
// the program at once. Also called by the main thread: lock-free only.
SignalSteps::Step takeStep(int number)
{
    const SignalSteps::Step step = signalSteps.take(number);
    if (step == SignalSteps::Step::EndNow)
        ::_exit(BatchRun::ExitSignalBase + signalSteps.firstSignal());
    if (step != SignalSteps::Step::None) {
        const char byte = char(step);
        [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    }
    return step;
}

void onSignal(int number)
{
    takeStep(number);
}

bool watchSignals()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    // One handler at a time, so that the steps reach the pipe in the order they were counted.
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, number);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        if (::sigaction(number, &action, nullptr) != 0)
            return false;
    }
    return true;
}

// The run's own lines reach standard error through a descriptor of their
// own: the workbook library's output is caught on descriptor 2 while it
// writes, and these lines must not be caught with it.
std::FILE *openErrorCopy()
{
    const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? nullptr : ::fdopen(copy, "w");
}

} // namespace
#endif

int main(int argc, char *argv[])
{
    // Before any thread or child process: nothing started later inherits them.
    EnvironmentSecrets::take();
#ifdef Q_OS_WIN
    // Windows has neither SIGPIPE nor SIGXFSZ: a write whose reader has gone
    // fails (ERROR_NO_DATA, ERROR_BROKEN_PIPE) and the output writer drops
    // what was meant for it. The parent's id is read first, as on Linux;
    // the watch holds it by handle.
    const pid_t parentAtStart = CallerWatch::parentProcessId();
#else
    // Read before anything else: a parent that ends later is noticed by the change.
    const pid_t parentAtStart = ::getppid();
    // A reader that goes away (| head, a pager quit) and a file size limit
    // make writes fail instead of ending the program: the run, its journal
    // and its exit status do not depend on who reads the output.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Pellmore"));
    QCoreApplication::setApplicationName(QStringLiteral("Pellmore"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PELLMORE_VERSION));
    BatchOptions options;
    QString error;
    if (!options.parse(QCoreApplication::arguments().mid(1), &error)) {
        std::fprintf(stderr, "pellmore-batch: %s\nTry pellmore-batch --help.\n",
                     error.toLocal8Bit().constData());
        return BatchRun::ExitBadInput;
    }
    // The outcome lines say what the worker's info lines would; -v or
    // QT_LOGGING_RULES turn them on.
    if (options.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.*.info=true"));
    else if (options.quiet)
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.*.info=false\npellmore.*.warning=false"));
    else
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.*.info=false"));
    if (options.action == BatchOptions::Action::Help) {
        std::fputs(BatchOptions::helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.action == BatchOptions::Action::Version) {
        std::fputs(qUtf8Printable(SigningKey::versionText(QStringLiteral("pellmore-batch"))), stdout);
        return 0;
    }
    // Once per run, before anything else of it; -q leaves it in: it is about
    // the program, not about the run's inputs.
    if (SigningKey::isDevelopmentKey())
        std::fprintf(stderr, "pellmore-batch: %s\n", qUtf8Printable(SigningKey::developmentWarning()));

#ifdef Q_OS_WIN
    ConsoleControl consoleControl;
    if (!consoleControl.install()) {
        std::fprintf(stderr, "pellmore-batch: console events: error %lu\n", ::GetLastError());
        return BatchRun::ExitBadInput;
    }
#else
    if (!watchSignals()) {
        std::perror("pellmore-batch: signals");
        return BatchRun::ExitBadInput;
    }
#endif
    std::FILE *errors = openErrorCopy();
    BatchRun run(options, stdout, errors ? errors : stderr);
    const auto applyStep = [&run](SignalSteps::Step step, int firstSignal) {
        if (step == SignalSteps::Step::StopStarting)
            run.stopStartingDevices(firstSignal);
        else if (step == SignalSteps::Step::BreakOff)
            run.breakOffDevices();
    };
#ifdef Q_OS_WIN
    QObject::connect(&consoleControl, &ConsoleControl::stepped, &run, applyStep);
    const auto takeHangup = [&consoleControl] { return consoleControl.takeHangup(); };
#else
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &run, [&applyStep] {
        char byte;
        while (::read(signalPipe[0], &byte, 1) > 0)
            applyStep(SignalSteps::Step(byte), signalSteps.firstSignal());
    });
    const auto takeHangup = [] { return takeStep(SIGHUP) == SignalSteps::Step::StopStarting; };
#endif
    QObject::connect(&run, &BatchRun::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    CallerWatch callerWatch(parentAtStart);
    // The caller gone is a hangup: it stops the devices from starting unless
    // something did already, and never breaks one off.
    QObject::connect(&callerWatch, &CallerWatch::gone, &run, [&run, &takeHangup](const QString &what) {
        if (takeHangup())
            run.callerGone(what);
    });
    if (!run.start())
        return BatchRun::ExitBadInput;
    if (options.stopWithParent)
        callerWatch.start();
    const int status = app.exec();
#ifdef Q_OS_WIN
    ConsoleControl::runEnded();
#endif
    return status;
}
