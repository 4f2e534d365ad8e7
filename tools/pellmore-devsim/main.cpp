// pellmore-devsim: simulated devices on loopback addresses, for tests,
// benchmarks, demonstrations and dry runs without hardware. Both kinds of
// device may run in one process.

#include "devsimlog.h"
#include "tcpsimulator.h"
#include "tftpsimulator.h"

#include "core/addresses/ipv4address.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const QString &message)
{
    QTextStream err(stderr);
    err << QCoreApplication::applicationName() << ": " << message << '\n';
    err.flush();
    std::exit(2);
}

// Simulated devices answer on loopback only: nothing here may ever reach a real
// device or any other host.
QList<QHostAddress> loopbackAddresses(const QString &list)
{
    QList<QHostAddress> addresses;
    const QStringList texts = list.split(QLatin1Char(','));
    for (const QString &raw : texts) {
        const QString text = raw.trimmed();
        const std::optional<quint32> value = Ipv4Address::toValue(text);
        if (!value)
            fail(QStringLiteral("\"%1\" is not an IPv4 address").arg(text));
        if ((*value >> 24) != 127)
            fail(QStringLiteral("refusing %1: only loopback addresses (127.0.0.0/8) may be simulated")
                     .arg(text));
        addresses.append(QHostAddress(*value));
    }
    return addresses;
}

struct Options
{
    QCommandLineOption tcp {QStringLiteral("tcp"),
                            QStringLiteral("Simulate UPGRADE SAFELY devices on each ADDRESS, port 30966."),
                            QStringLiteral("ADDRESS[,ADDRESS...]")};
    QCommandLineOption chip {
        QStringLiteral("chip"),
        QStringLiteral("Chip type of the TCP devices: 0 answers OK, 1 answers OKHC (default 0)."),
        QStringLiteral("0|1"), QStringLiteral("0")};
    QCommandLineOption user {QStringLiteral("user"),
                             QStringLiteral("The login name the TCP devices accept (default: any)."),
                             QStringLiteral("NAME")};
    QCommandLineOption password {QStringLiteral("password"),
                                 QStringLiteral("The password the TCP devices accept (default: any)."),
                                 QStringLiteral("TEXT")};
    QCommandLineOption save {
        QStringLiteral("save"),
        QStringLiteral("Save each complete package body a TCP device receives as DIR/ADDRESS.bin."),
        QStringLiteral("DIR")};
    QCommandLineOption tftp {QStringLiteral("tftp"),
                             QStringLiteral("Serve TFTP write requests on ADDRESS:69 (127.0.0.0/8)."),
                             QStringLiteral("ADDRESS")};
    QCommandLineOption root {QStringLiteral("root"),
                             QStringLiteral("Store the files the TFTP device receives in DIR."),
                             QStringLiteral("DIR")};
    QCommandLineOption fault {
        QStringLiteral("fault"),
        QStringLiteral("Misbehave on purpose as MODE (fault modes above); may be given more than once, "
                       "the TFTP device takes one."),
        QStringLiteral("MODE")};
    QCommandLineOption timestamps {
        QStringLiteral("timestamps"),
        QStringLiteral("Begin every line with @ and the milliseconds since the epoch; a TFTP session also "
                       "prints a line when it starts.")};
    QCommandLineOption stopWithStdin {
        QStringLiteral("stop-with-stdin"),
        QStringLiteral("Exit when standard input closes, so that no simulator outlives the test or script "
                       "that started it.")};
};

QString description()
{
    return QStringLiteral("Simulated Pellmore devices on loopback addresses (127.0.0.0/8 only).\n\n"
                          "UPGRADE SAFELY devices (--tcp) answer the handshake with OK (chip 0) or OKHC\n"
                          "(chip 1), ERR when a credential digest does not match --user or --password,\n"
                          "one OK per block and, a moment after the last block, FINISH. Each session\n"
                          "prints one line when its connection ends.\n\n")
           + TcpSimulator::faultHelp()
           + QStringLiteral("\nIP-PDU/MPDU devices (--tftp, --root) store every file written to them.\n"
                            "TFTP fault modes: %1.\n")
                 .arg(TftpSimulator::faultModes());
}

struct SortedFaults
{
    QStringList tcp;
    QString tftp;
};

// Each fault goes to the device that knows it; the TFTP device judges what is
// left over, and takes one.
SortedFaults sortFaults(const QStringList &modes, bool tcpActive, bool tftpActive)
{
    SortedFaults sorted;
    for (const QString &mode : modes) {
        if (tcpActive && TcpSimulator::knowsFault(mode)) {
            sorted.tcp.append(mode);
        } else if (tftpActive) {
            if (!sorted.tftp.isEmpty())
                fail(QStringLiteral("the TFTP device takes one fault mode: \"%1\" and \"%2\"")
                         .arg(sorted.tftp, mode));
            sorted.tftp = mode;
        } else {
            fail(QStringLiteral("unknown fault mode \"%1\" for the devices started").arg(mode));
        }
    }
    return sorted;
}

void configureTcp(const QCommandLineParser &parser, const Options &options, const QStringList &faults,
                  TcpSimulator &tcp)
{
    bool chipOk = false;
    const int chip = parser.value(options.chip).toInt(&chipOk);
    if (!chipOk || (chip != 0 && chip != 1))
        fail(QStringLiteral("--chip takes 0 or 1"));
    tcp.setChip(chip);
    if (parser.isSet(options.user))
        tcp.setUserName(parser.value(options.user));
    if (parser.isSet(options.password))
        tcp.setPassword(parser.value(options.password));
    if (parser.isSet(options.save)) {
        const QString dir = parser.value(options.save);
        if (!QDir(dir).exists())
            fail(QStringLiteral("--save: no directory %1").arg(dir));
        tcp.setSaveDir(dir);
    }
    for (const QString &mode : faults) {
        QString error;
        if (!tcp.addFault(mode, &error))
            fail(error);
    }
    QObject::connect(&tcp, &TcpSimulator::sessionEnded, &tcp, &DevsimLog::print);
    QObject::connect(&tcp, &TcpSimulator::sessionStarted, &tcp, &DevsimLog::print);
}

void listenTcp(const QList<QHostAddress> &addresses, int chip, TcpSimulator &tcp)
{
    for (const QHostAddress &address : addresses) {
        QString error;
        if (!tcp.listen(address, &error))
            fail(error);
        DevsimLog::print(QStringLiteral("pellmore-devsim: TCP on %1:%2, chip %3")
                      .arg(address.toString())
                      .arg(TcpSimulator::DevicePort)
                      .arg(chip));
    }
}

void quitWhenStdinCloses()
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            notifier->setEnabled(false);
            QCoreApplication::quit();
        }
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pellmore-devsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    const Options options;
    parser.addOptions({options.tcp, options.chip, options.user, options.password, options.save, options.tftp,
                       options.root, options.fault, options.timestamps, options.stopWithStdin});
    parser.process(app);
    DevsimLog::timestamps = parser.isSet(options.timestamps);

    const bool tcpActive = parser.isSet(options.tcp);
    const bool tftpActive = parser.isSet(options.tftp);
    if (!tcpActive && !tftpActive)
        fail(QStringLiteral(
            "nothing to simulate: give --tcp ADDRESS or --tftp ADDRESS --root DIR (see --help)"));
    if (tftpActive && !parser.isSet(options.root))
        fail(QStringLiteral("--tftp ADDRESS and --root DIR are needed"));
    const SortedFaults faults = sortFaults(parser.values(options.fault), tcpActive, tftpActive);

    // Every setting is checked before any device listens.
    TcpSimulator tcp;
    QList<QHostAddress> tcpAddresses;
    if (tcpActive) {
        tcpAddresses = loopbackAddresses(parser.value(options.tcp));
        configureTcp(parser, options, faults.tcp, tcp);
    }
    std::unique_ptr<TftpSimulator> tftp;
    if (tftpActive) {
        tftp = std::make_unique<TftpSimulator>(parser.value(options.tftp), parser.value(options.root),
                                               faults.tftp);
        if (!tftp->start())
            fail(tftp->errorString());
        DevsimLog::print(
            QStringLiteral("pellmore-devsim: TFTP on %1:%2").arg(tftp->address()).arg(TftpSimulator::Port));
    }
    if (tcpActive)
        listenTcp(tcpAddresses, parser.value(options.chip).toInt(), tcp);
    if (parser.isSet(options.stopWithStdin))
        quitWhenStdinCloses();

    return app.exec();
}
