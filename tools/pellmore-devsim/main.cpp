#include "tftpsimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

// A simulated device for tests and by-hand trials. It serves loopback addresses only.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pellmore-devsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated power distribution unit on a loopback address."));
    parser.addHelpOption();
    const QCommandLineOption tftpOption(QStringLiteral("tftp"),
        QStringLiteral("Serve TFTP write requests on ADDRESS:69 (127.0.0.0/8)."), QStringLiteral("ADDRESS"));
    const QCommandLineOption rootOption(
        QStringLiteral("root"), QStringLiteral("Store received files in DIR."), QStringLiteral("DIR"));
    const QCommandLineOption faultOption(QStringLiteral("fault"),
        QStringLiteral("Misbehave on purpose: %1.").arg(TftpSimulator::faultModes()), QStringLiteral("MODE"));
    parser.addOptions({tftpOption, rootOption, faultOption});
    parser.process(app);

    if (!parser.isSet(tftpOption) || !parser.isSet(rootOption)) {
        std::fprintf(stderr, "pellmore-devsim: --tftp ADDRESS and --root DIR are needed\n");
        parser.showHelp(2);
    }

    TftpSimulator tftp(parser.value(tftpOption), parser.value(rootOption), parser.value(faultOption));
    if (!tftp.start()) {
        std::fprintf(stderr, "pellmore-devsim: %s\n", qUtf8Printable(tftp.errorString()));
        return 2;
    }
    std::fprintf(
        stdout, "pellmore-devsim: TFTP on %s:%d\n", qUtf8Printable(tftp.address()), TftpSimulator::Port);
    std::fflush(stdout);
    return app.exec();
}
