#include "cli/batchoptions.h"
#include "cli/batchrun.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t signalsSeen = 0;

// The first SIGINT or SIGTERM breaks the run off through the event loop; a
// second one ends the program at once.
void onSignal(int)
{
    if (signalsSeen++ > 0)
        ::_exit(BatchRun::ExitInterrupted);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool watchSignals()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Pellmore"));
    QCoreApplication::setApplicationName(QStringLiteral("Pellmore"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PELLMORE_VERSION));
    // The outcome lines say what the worker's info lines would; QT_LOGGING_RULES
    // still turns any category on.
    QLoggingCategory::setFilterRules(QStringLiteral("pellmore.*.info=false"));

    BatchOptions options;
    QString error;
    if (!options.parse(QCoreApplication::arguments().mid(1), &error)) {
        std::fprintf(stderr, "pellmore-batch: %s\nTry pellmore-batch --help.\n",
                     error.toLocal8Bit().constData());
        return BatchRun::ExitBadInput;
    }
    if (options.action == BatchOptions::Action::Help) {
        std::fputs(BatchOptions::helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.action == BatchOptions::Action::Version) {
        std::printf("pellmore-batch %s\n", PELLMORE_VERSION);
        return 0;
    }

    if (!watchSignals()) {
        std::perror("pellmore-batch: signals");
        return BatchRun::ExitBadInput;
    }
    BatchRun run(options, stdout, stderr);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &run, [&run] {
        char byte;
        while (::read(signalPipe[0], &byte, 1) > 0) { }
        run.interrupt();
    });
    QObject::connect(&run, &BatchRun::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    if (!run.start())
        return BatchRun::ExitBadInput;
    return app.exec();
}
