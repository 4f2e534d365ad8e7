#include "gui/mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Names the application data folder, where the run journals go.
    QCoreApplication::setOrganizationName(QStringLiteral("Pellmore"));
    QCoreApplication::setApplicationName(QStringLiteral("Pellmore"));
    MainWindow window;
    window.show();
    return app.exec();
}
