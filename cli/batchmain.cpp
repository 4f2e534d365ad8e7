#include "cli/batchoptions.h"
#include "cli/batchrun.h"
#include "cli/callerwatch.h"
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
volatile std::sig_atomic_t signalsSeen = 0;
volatile std::sig_atomic_t firstSignal = 0;

// SIGINT, SIGTERM and SIGHUP (a dropped ssh session) go to the event loop by
// number: the first stops the run from starting devices, the second breaks
// the devices in flight off. A third ends the program at once.
void onSignal(int number)
{
    if (signalsSeen++ == 0)
        firstSignal = number;
    if (signalsSeen >= 3)
        ::_exit(BatchRun::ExitSignalBase + firstSignal);
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool watchSignals()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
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
#ifdef Q_OS_WIN
    QObject::connect(&consoleControl, &ConsoleControl::stepped, &run, &BatchRun::interrupt);
    // The caller gone counts as the first event, so that a third real one still ends at once.
    const auto countCallerGone = [&consoleControl] { consoleControl.countAsFirst(ConsoleControl::SignalHangup); };
#else
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &run, [&run] {
        char byte;
        while (::read(signalPipe[0], &byte, 1) > 0)
            run.interrupt(int(byte));
    });
    // The caller gone counts as the first signal, so that a third real one still ends at once.
    const auto countCallerGone = [] {
        if (signalsSeen == 0) {
            signalsSeen = 1;
            firstSignal = SIGHUP;
        }
    };
#endif
    QObject::connect(&run, &BatchRun::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    CallerWatch callerWatch(parentAtStart);
    QObject::connect(&callerWatch, &CallerWatch::gone, &run, [&run, &countCallerGone](const QString &what) {
        countCallerGone();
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
