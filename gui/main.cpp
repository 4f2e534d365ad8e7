#include "core/package/signingkey.h"
#include "gui/mainwindow.h"
#include "gui/runinputs.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    // Answered before QApplication, which needs a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs(qUtf8Printable(SigningKey::versionText(QStringLiteral("pellmore"))), stdout);
            return 0;
        }
    }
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
