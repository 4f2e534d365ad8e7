// pellmore-devsim: simulated devices on loopback addresses, for tests,
// benchmarks, demonstrations and dry runs without hardware. Both kinds of
// device may run in one process.

#include "devicefleet.h"
#include "devsimlog.h"
#include "rebootplan.h"
#include "snmpagent.h"
#include "snmpresponder.h"
#include "tcpsimulator.h"
#include "tftpsimulator.h"
#include "unreachableroutes.h"

#include "core/addresses/ipv4address.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QSet>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Ends the process with status 2 from any depth. std::exit does not unwind the stack, so the
// destructors of main's locals do not run: whatever must be undone first, such as routes, has to
// be removed before the call. For the same reason the stream is flushed by hand.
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
    // Empty parts are kept, so a trailing comma passes an empty text to Ipv4Address::toValue
    // rather than being skipped.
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

// The same objects register the options with the parser and query it later, so each spelling
// exists once. A new member must also join the addOptions() list in main, since the parser knows
// nothing of an option that was not added and reports it as not set.
struct Options
{
    QCommandLineOption tcp {QStringLiteral("tcp"),
                            QStringLiteral("Simulate UPGRADE SAFELY devices on each ADDRESS, port 30966."),
                            QStringLiteral("ADDRESS[,ADDRESS...]")};
    // The default "0" is what parser.value() returns when the option is absent, so configureTcp()
    // can parse the value without asking whether it was given.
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
    QCommandLineOption reboot {
        QStringLiteral("reboot"),
        QStringLiteral("After a successful upgrade a device goes away (its address unreachable) and comes "
                       "back SECONDS later, fractions allowed. Only inside tools/netns-run."),
        QStringLiteral("SECONDS")};
    QCommandLineOption rebootFault {
        QStringLiteral("reboot-fault"),
        QStringLiteral("Reboot as MODE (reboot faults above); may be given more than once."),
        QStringLiteral("MODE[@ADDRESS,...]")};
    // Takes the name that QCommandLineParser::addVersionOption() would use for the program's own
    // version, so the two cannot be combined.
    QCommandLineOption version {QStringLiteral("version"),
                                QStringLiteral("The firmware version every device reports at start "
                                               "(default 1.0)."),
                                QStringLiteral("TEXT"), QString::fromLatin1(DeviceFleet::DefaultVersion)};
    QCommandLineOption newVersion {
        QStringLiteral("new-version"),
        QStringLiteral("The firmware version a device reports after a successful upgrade (default 2.0)."),
        QStringLiteral("TEXT"), QString::fromLatin1(DeviceFleet::DefaultNewVersion)};
    QCommandLineOption snmpCommunity {
        QStringLiteral("snmp-community"),
        QStringLiteral("Answer SNMP v2c GET and GET-NEXT with this community on port 161 of every "
                       "simulated address (a test setting: it is seen on the command line)."),
        QStringLiteral("TEXT")};
};

// The fault lists come from the classes that implement them, so the help follows their changes.
// The .arg() call belongs to the TFTP text alone and runs before the pieces are joined, so a
// percent sign in the other texts is not taken for a place marker.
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
                 .arg(TftpSimulator::faultModes())
           + QStringLiteral(
               "\nWith --snmp-community, every device answers SNMP v2c on ADDRESS:161: sysDescr.0\n"
               "(\"Pellmore simulated PDU, firmware VERSION\") and entPhysicalSoftwareRev.1\n"
               "(\"VERSION\"), noSuchObject for anything else, nothing to a wrong community.\n\n"
               "With --reboot, a device goes away a moment after a successful upgrade (TCP: once\n"
               "FINISH is sent; TFTP: once the last ACK is) and comes back on --new-version: its\n"
               "address stops answering ping, TCP, TFTP and SNMP, by an unreachable route in the\n"
               "private namespace of tools/netns-run, removed again at exit. Lines printed:\n"
               "  ADDRESS away                  the device has gone\n"
               "  ADDRESS back version VERSION  the device answers again\n")
           + RebootPlan::faultHelp();
}

// Any number of modes for the TCP devices, but at most one for the TFTP device, where an empty
// text means none.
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
        // TCP is asked first: with both kinds running, a mode TcpSimulator knows goes to it alone,
        // even if the TFTP device has one of the same name. Without --tcp every mode falls through
        // to the TFTP device.
        if (tcpActive && TcpSimulator::knowsFault(mode)) {
            sorted.tcp.append(mode);
        } else if (tftpActive) {
            if (!sorted.tftp.isEmpty())
                fail(QStringLiteral("the TFTP device takes one fault mode: \"%1\" and \"%2\"")
                         .arg(sorted.tftp, mode));
            sorted.tftp = mode;
        } else {
            // Reached only without --tftp, so no device is left that could judge the mode.
            fail(QStringLiteral("unknown fault mode \"%1\" for the devices started").arg(mode));
        }
    }
    return sorted;
}

// Applies the TCP settings and ends the program at the first bad one. It runs before listenTcp(),
// so no client meets a device that is only partly configured.
void configureTcp(const QCommandLineParser &parser, const Options &options, const QStringList &faults,
                  TcpSimulator &tcp)
{
    bool chipOk = false;
    const int chip = parser.value(options.chip).toInt(&chipOk);
    // toInt() gives 0 for a text that is no number, and 0 is a valid chip, so chipOk has to be
    // checked as well as the value.
    if (!chipOk || (chip != 0 && chip != 1))
        fail(QStringLiteral("--chip takes 0 or 1"));
    tcp.setChip(chip);
    // isSet() rather than a test for an empty value: --user "" is passed on as a name, while
    // leaving the option out keeps the default of accepting any. The password below works the same
    // way.
    if (parser.isSet(options.user))
        tcp.setUserName(parser.value(options.user));
    if (parser.isSet(options.password))
        tcp.setPassword(parser.value(options.password));
    if (parser.isSet(options.save)) {
        const QString dir = parser.value(options.save);
        // Checked at the start, so that a mistyped directory shows at once and not after the first
        // complete transfer.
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

// One address that cannot be served ends the whole program; it never runs with only some of the
// TCP devices asked for.
void listenTcp(const QList<QHostAddress> &addresses, TcpSimulator &tcp)
{
    for (const QHostAddress &address : addresses) {
        QString error;
        if (!tcp.listen(address, &error))
            fail(error);
    }
}

// Prints a line for each TCP address, including a device that starts away and does not answer yet.
void printTcpReady(const QList<QHostAddress> &addresses, int chip)
{
    for (const QHostAddress &address : addresses) {
        DevsimLog::print(QStringLiteral("pellmore-devsim: TCP on %1:%2, chip %3")
                             .arg(address.toString())
                             .arg(TcpSimulator::DevicePort)
                             .arg(chip));
    }
}

// Builds the plan from --reboot and every --reboot-fault, and returns only if it is usable. The
// error text is shared by the steps, which works because each failure ends the program at once.
RebootPlan readRebootPlan(const QCommandLineParser &parser, const Options &options,
                          const QSet<quint32> &served)
{
    RebootPlan plan;
    QString error;
    if (parser.isSet(options.reboot) && !plan.setRebootSeconds(parser.value(options.reboot), &error))
        fail(error);
    const QStringList faults = parser.values(options.rebootFault);
    for (const QString &fault : faults) {
        if (!plan.addFault(fault, &error))
            fail(error);
    }
    // Comes after the last option is read, because it judges the finished plan against the
    // addresses served.
    if (!plan.check(served, &error))
        fail(error);
    // Permission is asked for only when the plan touches routes, so a run without reboots also
    // works outside the private namespace.
    if (plan.changesRoutes() && !UnreachableRoutes::permitted(&error))
        fail(QStringLiteral("--reboot and --reboot-fault start-away: ") + error);
    return plan;
}

QByteArray readCommunity(const QCommandLineParser &parser, const Options &options)
{
    // Never echoed: a wrong one is only described.
    const QByteArray community = parser.value(options.snmpCommunity).toUtf8();
    // The limit counts bytes of UTF-8, not characters: a single "é" takes two of them.
    if (community.isEmpty() || community.size() > SnmpResponder::MaxCommunityLength)
        fail(QStringLiteral("--snmp-community takes 1 to %1 bytes").arg(SnmpResponder::MaxCommunityLength));
    return community;
}

void readVersions(const QCommandLineParser &parser, const Options &options, DeviceFleet &fleet)
{
    const QString atStart = parser.value(options.version);
    const QString afterUpgrade = parser.value(options.newVersion);
    // Both options have defaults, so an empty text here was given on purpose. It is refused
    // because DeviceFleet::version() returns an empty text for an address it does not know.
    if (atStart.isEmpty() || afterUpgrade.isEmpty())
        fail(QStringLiteral("--version and --new-version take a text that is not empty"));
    fleet.setVersions(atStart, afterUpgrade);
}

// One TCP server and one SNMP socket per address, and more: 1,000 devices need
// more descriptors than the usual soft limit of 1,024.
void raiseFileLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges: with 1,024
        // soft and 4,096 hard, it gets 4,096. If either call fails, the old limit stays in force.
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The TCP devices' addresses, and the TFTP device's when it is a loopback one
// (it judges its own address when it starts).
QList<QHostAddress> servedAddresses(const QList<QHostAddress> &tcp, const QHostAddress &tftp)
{
    QList<QHostAddress> served = tcp;
    // Without --tftp the address is null and lies in no subnet, so nothing is added. When the TFTP
    // device shares an address with a TCP one, it is listed once, so SNMP does not try to listen
    // there twice.
    if (tftp.isInSubnet(QHostAddress::LocalHost, 8) && !served.contains(tftp))
        served.append(tftp);
    return served;
}

QSet<quint32> valuesOf(const QList<QHostAddress> &addresses)
{
    QSet<quint32> values;
    for (const QHostAddress &address : addresses)
        values.insert(address.toIPv4Address());
    return values;
}

// Serves SNMP on every address or ends the program. The agent is built on the fleet, which holds
// the version and presence of each device.
std::unique_ptr<SnmpAgent> listenSnmp(const DeviceFleet &fleet, const QByteArray &community,
                                      const QList<QHostAddress> &addresses)
{
    auto snmp = std::make_unique<SnmpAgent>(fleet, community);
    for (const QHostAddress &address : addresses) {
        QString error;
        if (!snmp->listen(address, &error))
            fail(error);
    }
    return snmp;
}

// A device's upgrade starts its reboot; its presence starts and stops its serving.
void followFleet(DeviceFleet &fleet, TcpSimulator &tcp)
{
    // One TcpSimulator serves many devices, so its signal has to say which of them was upgraded.
    // In the other direction it hears of every device in the fleet, including one that only TFTP
    // serves. With TCP and TFTP on the same address, an upgrade through either one takes both
    // away.
    QObject::connect(&tcp, &TcpSimulator::upgraded, &fleet,
                     [&fleet](const QHostAddress &device) { fleet.upgraded(device.toIPv4Address()); });
    QObject::connect(&fleet, &DeviceFleet::presenceChanged, &tcp, [&tcp](quint32 address, bool present) {
        tcp.setPresent(QHostAddress(address), present);
    });
}

// The TFTP simulator stands for a single device, so its address is fixed here when the signals are
// connected.
void followFleet(DeviceFleet &fleet, TftpSimulator &tftp, quint32 address)
{
    QObject::connect(&tftp, &TftpSimulator::upgraded, &fleet, [&fleet, address] { fleet.upgraded(address); });
    QObject::connect(&fleet, &DeviceFleet::presenceChanged, &tftp,
                     [&tftp, address](quint32 changed, bool present) {
                         // The fleet announces changes for all its devices; without this test a
                         // TCP device going away would stop the TFTP one too.
                         if (changed == address)
                             tftp.setPresent(present);
                     });
}

// Read end first, write end second. Global because a signal handler receives nothing but the
// signal number; -1 until quitOnSignals() opens the pipe.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where write() is allowed but Qt calls are not, so it only wakes the
// event loop through the pipe. The byte's value has no meaning. A failed write is ignored: if the
// pipe is full, bytes are already waiting there to wake the loop.
void forwardSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so that the routes go before the process does.
void quitOnSignals()
{
    // Opened before the handlers are installed, so the first signal already finds a valid
    // descriptor. O_NONBLOCK keeps the handler from hanging on a full pipe, and O_CLOEXEC keeps
    // both ends out of programs this process might execute.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        fail(QStringLiteral("cannot create a pipe for signals"));
    struct sigaction action = {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // A signal that arrives before app.exec() is not lost: its byte stays in the pipe, and the
    // notifier reports it once the loop runs.
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
        // The byte is never read, so the pipe stays readable and the notifier would fire on every
        // pass until the loop ends.
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
}

// A connection its client closed just before standard input did still ends
// in its session line: the kernel has its end already, and the event loop
// gets this long to take it before the program quits.
constexpr int QuitAfterStdinMs = 200;

// Ties the program's life to its standard input. It quits through the event loop, so main still
// removes the routes afterwards.
void quitWhenStdinCloses()
{
    auto *notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [notifier] {
        char buffer[256];
        // Zero means the other end has closed, and an error is treated the same way. Anything
        // typed or piped in is read and dropped; if more than 256 bytes wait, the notifier fires
        // again for the rest.
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            // A closed input stays readable for good, so without this each pass of the loop would
            // start another timer.
            notifier->setEnabled(false);
            QTimer::singleShot(QuitAfterStdinMs, qApp, &QCoreApplication::quit);
        }
    });
}

} // namespace

// Works in a fixed order: check the settings, open the sockets, connect the simulators to the
// fleet, put away the devices that start absent, print the ready lines, then run the loop. Routes
// are removed on both ways out once the fleet may have changed them, when its start fails and
// after the loop.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // fail() puts this name before its message, so it is set before anything can go wrong.
    QCoreApplication::setApplicationName(QStringLiteral("pellmore-devsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    const Options options;
    parser.addOptions({options.tcp, options.chip, options.user, options.password, options.save, options.tftp,
                       options.root, options.fault, options.timestamps, options.stopWithStdin, options.reboot,
                       options.rebootFault, options.version, options.newVersion, options.snmpCommunity});
    // Handles --help and unknown options itself, ending the program without coming back here.
    parser.process(app);
    // Set before the first line is printed, so that no line of a run lacks its timestamp.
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
    // Stays empty without --tcp, in which case printTcpReady() below prints nothing.
    QList<QHostAddress> tcpAddresses;
    if (tcpActive) {
        tcpAddresses = loopbackAddresses(parser.value(options.tcp));
        configureTcp(parser, options, faults.tcp, tcp);
    }
    const QHostAddress tftpAddress
        = tftpActive ? Ipv4Address::toHostAddress(parser.value(options.tftp)) : QHostAddress();
    const QList<QHostAddress> served = servedAddresses(tcpAddresses, tftpAddress);
    const QSet<quint32> servedValues = valuesOf(served);
    const RebootPlan plan = readRebootPlan(parser, options, servedValues);
    const bool snmpActive = parser.isSet(options.snmpCommunity);
    const QByteArray community = snmpActive ? readCommunity(parser, options) : QByteArray();

    // Declared before the fleet, which keeps a plain pointer to it, so that it is destroyed after
    // the fleet.
    UnreachableRoutes routes;
    routes.setServed(servedValues);
    DeviceFleet fleet(plan, &routes);
    readVersions(parser, options, fleet);
    for (const quint32 address : servedValues)
        fleet.addDevice(address);

    // Has to come before the sockets below are opened, since they are what uses up the
    // descriptors.
    raiseFileLimit();
    // Takes all served addresses, the TFTP device's included. Being declared after the fleet, the
    // agent is destroyed before it.
    const std::unique_ptr<SnmpAgent> snmp = snmpActive ? listenSnmp(fleet, community, served) : nullptr;
    std::unique_ptr<TftpSimulator> tftp;
    if (tftpActive) {
        tftp = std::make_unique<TftpSimulator>(parser.value(options.tftp), parser.value(options.root),
                                               faults.tftp);
        if (!tftp->start())
            fail(tftp->errorString());
        // The simulators must be connected before fleet.start(), which emits
        // presenceChanged(address, false) for each device that begins away; one connected later
        // would go on serving an address that should be silent.
        followFleet(fleet, *tftp, tftpAddress.toIPv4Address());
    }
    if (tcpActive) {
        listenTcp(tcpAddresses, tcp);
        followFleet(fleet, tcp);
    }

    // Installed before fleet.start() makes its first route change, so that an interrupt from then
    // on ends the loop and reaches removeAll(). Without route changes nothing has to be undone,
    // and the default action of the signals is enough.
    if (plan.changesRoutes())
        quitOnSignals();
    QString error;
    if (!fleet.start(&error)) {
        // Some routes may be in place although the start failed, and fail() does not return, so
        // they are removed first.
        routes.removeAll();
        fail(error);
    }
    // The ready lines come after every listen call and after the start, so a script that waits for
    // them finds the sockets open. The "away" lines of devices that begin absent come before them.
    if (tftp)
        DevsimLog::print(
            QStringLiteral("pellmore-devsim: TFTP on %1:%2").arg(tftp->address()).arg(TftpSimulator::Port));
    if (snmp)
        DevsimLog::print(QStringLiteral("pellmore-devsim: SNMP v2c on port %1 of %2 addresses")
                             .arg(SnmpAgent::Port)
                             .arg(snmp->addressCount()));
    // With --tcp the chip was checked in configureTcp(); without it the value goes unchecked, but
    // there is no address to print it for.
    printTcpReady(tcpAddresses, parser.value(options.chip).toInt());
    // Input that closed during the setup is still noticed, because a closed descriptor stays
    // readable until the loop looks at it.
    if (parser.isSet(options.stopWithStdin))
        quitWhenStdinCloses();

    const int status = app.exec();
    // The loop ends through a signal or closed input, and both lead here while the fleet and the
    // simulators still exist.
    routes.removeAll();
    return status;
}
