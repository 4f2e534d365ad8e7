#include "core/package/signingkey.h"
#include "core/run/runjournal.h"
#include "gui/mainwindow.h"
#include "gui/runinputs.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

constexpr char HelpText[] = "Usage: pellmore [QT-OPTIONS]\n"
                            "       pellmore --version\n"
                            "       pellmore --help\n"
                            "\n"
                            "Upgrades the firmware of many networked PDUs in one batch, from a window.\n"
                            "\n"
                            "  --help      print this help and exit\n"
                            "  --version   print the version and the fingerprint of the key that package\n"
                            "              signatures are verified against, and exit\n"
                            "  Qt's own options work too, such as -platform NAME, -display DISPLAY and\n"
                            "  -style STYLE.\n"
                            "\n"
                            "Environment:\n"
                            "  PELLMORE_LOG=1    write the window's log lines to standard error; without\n"
                            "                    it (or QT_LOGGING_RULES) the window writes none\n"
                            "  QT_LOGGING_RULES  logging categories on or off, for example\n"
                            "                    'pellmore.*.debug=true'; set, it also turns the lines on\n"
                            "\n"
                            "For the same runs without a display, see pellmore-batch --help.\n";

QtMessageHandler defaultHandler = nullptr;

// A fatal message still says why the program ends (no display, for example).
void writeFatalOnly(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg && defaultHandler)
        defaultHandler(type, context, message);
    else if (type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, message)));
}

// A window has no terminal of its own: its log lines would land in whatever
// console started it, mixed into the operator's other work. They are written
// only when asked for.
bool logLinesWanted()
{
    const QByteArray log = qgetenv("PELLMORE_LOG");
    return (!log.isEmpty() && log != "0") || qEnvironmentVariableIsSet("QT_LOGGING_RULES");
}

} // namespace

#ifdef Q_OS_WIN
#include <windows.h>

namespace {

// A window program starts without a console. Unless its output goes to a file
// or a pipe, --version writes to the console of the prompt that started it.
void useParentConsole()
{
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN)
        return;
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        std::freopen("CONOUT$", "w", stdout);
}

} // namespace
#endif

int main(int argc, char *argv[])
{
    // Answered before QApplication, which needs a display.
    for (int i = 1; i < argc; ++i) {
        const bool version = std::strcmp(argv[i], "--version") == 0;
        if (version || std::strcmp(argv[i], "--help") == 0) {
#ifdef Q_OS_WIN
            useParentConsole();
#endif
            if (version)
                std::fputs(qUtf8Printable(SigningKey::versionText(QStringLiteral("pellmore"))), stdout);
            else
                std::fputs(HelpText, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
    }
    if (!logLinesWanted())
        defaultHandler = qInstallMessageHandler(writeFatalOnly);
#ifdef Q_OS_WIN
    // Windows enlarges text with the display's scale (125 %, 150 %) but not
    // the window's fixed pixel sizes; scaling the whole window keeps its shape.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
    QApplication app(argc, argv);
    // Names the application data folder, where the run journals go.
    QCoreApplication::setOrganizationName(QStringLiteral("Pellmore"));
    QCoreApplication::setApplicationName(QStringLiteral("Pellmore"));
    // Lets the desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.pellmore.Pellmore"));
    MainWindow window;
    // An instance started by a Break is handed the interrupted run's inputs.
    const QStringList arguments = QCoreApplication::arguments();
    const int option = arguments.indexOf(QLatin1String(RunInputs::Option));
    if (option > 0 && option + 1 < arguments.size())
        window.restoreRunInputs(arguments.at(option + 1));
    window.show();
    // A restart by Break hands the inputs over itself; its run ended.
    if (option <= 0)
        window.offerUnfinishedRun(RunJournal::defaultFolder());
    return app.exec();
}
