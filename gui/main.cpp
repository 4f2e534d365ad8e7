#include "core/package/signingkey.h"
#include "gui/mainwindow.h"
#include "gui/runinputs.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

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
        if (std::strcmp(argv[i], "--version") == 0) {
#ifdef Q_OS_WIN
            useParentConsole();
#endif
            std::fputs(qUtf8Printable(SigningKey::versionText(QStringLiteral("pellmore"))), stdout);
            return 0;
        }
    }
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
    return app.exec();
}
