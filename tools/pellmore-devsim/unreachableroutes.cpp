/*
 * Runs the `ip` command to add and delete "unreachable" routes for loopback addresses, either one
 * process per queued change or many changes in one blocking batch. A queued change passes from
 * enqueue() to startNext(), and the end of its process leads to finish(), which emits changed()
 * and starts the next. Both ways ask mayTouch() first and record an address in `added` before `ip`
 * runs, so that removeAll() also covers runs that ended halfway. setServed() has to be called
 * beforehand, since an address it was not given is refused.
 */
#include "unreachableroutes.h"

#include "devsimlogging.h"

#include "core/addresses/ipv4address.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

namespace {

// ip's own messages are short; more than this is cut off in the log.
constexpr int MaxOutputShown = 200;

bool isLoopback(quint32 address)
{
    return (address >> 24) == 127;
}

// The interfaces of this process's network namespace, from the kernel's
// table: two heading lines, then one "NAME: counters..." line each.
QStringList networkInterfaces()
{
    QFile table(QStringLiteral("/proc/self/net/dev"));
    // On failure the text takes the place of an interface name: it cannot equal "lo", so
    // permitted() refuses and shows it in the reason.
    if (!table.open(QIODevice::ReadOnly))
        return {QStringLiteral("unknown: /proc/self/net/dev cannot be read")};
    const QList<QByteArray> lines = table.readAll().split('\n');
    QStringList names;
    for (int i = 2; i < lines.size(); ++i) {
        // The names are padded on the left, so "    lo: 1234 ..." gives "lo" after trimming. The
        // empty piece after the last newline has no colon (-1) and is skipped.
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            names.append(QString::fromLatin1(lines.at(i).left(colon).trimmed()));
    }
    return names;
}

} // namespace

UnreachableRoutes::UnreachableRoutes(QObject *parent)
    : QObject(parent)
{
}

UnreachableRoutes::~UnreachableRoutes()
{
    // Done here while the members still exist: the QObject base would delete the child processes
    // only after `added` and `running` are gone.
    removeAll();
}

bool UnreachableRoutes::permitted(QString *why)
{
    const QStringList interfaces = networkInterfaces();
    // The list must be exactly one "lo"; an empty list is refused as well as a longer one.
    if (interfaces != QStringList {QStringLiteral("lo")}) {
        *why = QStringLiteral("devices that go away change the routes of the network namespace, and this one "
                              "has more than a loopback (%1): run it as tools/netns-run pellmore-devsim ...")
                   .arg(interfaces.join(QStringLiteral(", ")));
        return false;
    }
    if (qEnvironmentVariable(NamespaceVariable) == QLatin1String("1"))
        return true;
    *why = QStringLiteral("devices that go away change the routes of the network namespace, which is done "
                          "only inside tools/netns-run (%1=1 is not set): run it as tools/netns-run %2 ...")
               .arg(QLatin1String(NamespaceVariable), QStringLiteral("pellmore-devsim"));
    return false;
}

void UnreachableRoutes::setServed(const QSet<quint32> &addresses)
{
    // Replaces the earlier set but leaves `added` alone, so a route of an address that is no
    // longer served is still deleted by removeAll(), which does not ask mayTouch().
    served.clear();
    for (const quint32 address : addresses) {
        if (isLoopback(address))
            served.insert(address);
    }
}

bool UnreachableRoutes::mayTouch(quint32 address) const
{
    QString why;
    // permitted() comes last because it reads /proc on every call; the cheap tests rule out most
    // wrong addresses before that.
    return served.contains(address) && isLoopback(address) && permitted(&why);
}

bool UnreachableRoutes::makeUnreachableNow(const QList<quint32> &addresses, QString *error)
{
    // Nothing runs until every address has passed, so one refused address means that no route is
    // changed by this call.
    QStringList commands;
    for (const quint32 address : addresses) {
        if (!mayTouch(address)) {
            *error
                = QStringLiteral("refusing to change the route of %1").arg(Ipv4Address::fromValue(address));
            return false;
        }
        added.insert(address);
        commands.append(routeArguments(address, true).join(QLatin1Char(' ')));
    }
    return commands.isEmpty() || runBatch(commands, error);
}

void UnreachableRoutes::makeUnreachable(quint32 address)
{
    enqueue({address, true});
}

void UnreachableRoutes::makeReachable(quint32 address)
{
    enqueue({address, false});
}

void UnreachableRoutes::enqueue(const Change &change)
{
    if (!mayTouch(change.address)) {
        qCWarning(lcDevsim) << "refusing to change the route of" << Ipv4Address::fromValue(change.address);
        // Reported from the event loop, so the caller never gets the refusal from within its own
        // call. With `this` as context, the report is dropped if the object is destroyed first.
        QTimer::singleShot(0, this,
                           [this, change] { emit changed(change.address, change.unreachable, false); });
        return;
    }
    queue.push_back(change);
    startNext();
}

void UnreachableRoutes::startNext()
{
    // Changes start in queue order until MaxRunning processes are under way; finish() calls in
    // here again when one of them has made room.
    while (!queue.empty() && running.size() < MaxRunning) {
        const Change change = queue.front();
        queue.pop_front();
        // Counted as added from now on: should the process stop halfway, the
        // route is removed at the end all the same.
        if (change.unreachable)
            added.insert(change.address);
        auto *process = new QProcess(this);
        process->setProcessChannelMode(QProcess::MergedChannels);
        running.insert(process);
        // As a child of the process, the timer goes away with it. A kill ends in finished() with
        // CrashExit, so a timeout is reported as a failed change by the usual path.
        auto *timeout = new QTimer(process);
        timeout->setSingleShot(true);
        connect(timeout, &QTimer::timeout, process, [process] { process->kill(); });
        // A process that failed to start emits no finished(), so that error must end the change
        // here. After a crash or a kill finished() still comes, and the other errors are left to
        // it.
        connect(process, &QProcess::errorOccurred, this,
                [this, process, change](QProcess::ProcessError error) {
                    if (error == QProcess::FailedToStart)
                        finish(process, change, false);
                });
        connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
                [this, process, change](int code, QProcess::ExitStatus status) {
                    finish(process, change, status == QProcess::NormalExit && code == 0);
                });
        timeout->start(IpTimeoutMs);
        process->start(ipProgram(), routeArguments(change.address, change.unreachable));
    }
}

void UnreachableRoutes::finish(QProcess *process, const Change &change, bool ok)
{
    // Only the first call for a process gets past this line, so a change is counted and reported
    // once.
    if (!running.remove(process))
        return;
    if (!ok) {
        const QString command = routeArguments(change.address, change.unreachable).join(QLatin1Char(' '));
        qCWarning(lcDevsim).noquote()
            << "ip" << command
            << "failed:" << shortOutput(process->readAll() + process->errorString().toUtf8());
    } else if (!change.unreachable) {
        // Only a delete that succeeded forgets the address. After a failed add or delete it stays
        // in `added`, and removeAll() tries to delete the route.
        added.remove(change.address);
    }
    // This runs inside a signal of the process itself, so the object may only be deleted later,
    // once control is back in the event loop.
    process->disconnect(this);
    process->deleteLater();
    emit changed(change.address, change.unreachable, ok);
    startNext();
}

bool UnreachableRoutes::removeAll()
{
    // Changes under way end first, so that none adds a route after this.
    const QSet<QProcess *> stopping = running;
    // The changes given up here get no changed(): queued ones never start, and running ones are
    // disconnected before the kill.
    running.clear();
    queue.clear();
    for (QProcess *process : stopping) {
        process->disconnect(this);
        process->kill();
        process->waitForFinished(IpTimeoutMs);
        delete process;
    }
    QStringList commands;
    for (const quint32 address : qAsConst(added))
        commands.append(routeArguments(address, false).join(QLatin1Char(' ')));
    added.clear();
    QString error;
    if (commands.isEmpty() || runBatch(commands, &error))
        return true;
    qCWarning(lcDevsim).noquote() << "removing the routes of devices that were away:" << error;
    return false;
}

bool UnreachableRoutes::runBatch(const QStringList &commands, QString *error)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    // -force: one route that is already gone does not keep the others.
    ip.start(ipProgram(), {QStringLiteral("-force"), QStringLiteral("-batch"), QStringLiteral("-")});
    if (!ip.waitForStarted(IpTimeoutMs)) {
        *error = QStringLiteral("cannot run %1: %2").arg(ipProgram(), ip.errorString());
        return false;
    }
    ip.write(commands.join(QLatin1Char('\n')).toLatin1() + '\n');
    // `ip` reads its batch until the end of input; with the channel left open it would keep
    // waiting for more until the timeout.
    ip.closeWriteChannel();
    if (!ip.waitForFinished(IpTimeoutMs)) {
        ip.kill();
        ip.waitForFinished(IpTimeoutMs);
        *error = QStringLiteral("%1 did not finish within %2 ms").arg(ipProgram()).arg(IpTimeoutMs);
        return false;
    }
    if (ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0)
        return true;
    *error = QStringLiteral("ip: %1").arg(shortOutput(ip.readAll()));
    return false;
}

QStringList UnreachableRoutes::routeArguments(quint32 address, bool unreachable)
{
    return {QStringLiteral("route"),       unreachable ? QStringLiteral("add") : QStringLiteral("del"),
            QStringLiteral("unreachable"), Ipv4Address::fromValue(address) + QStringLiteral("/32"),
            QStringLiteral("table"),       QStringLiteral("local")};
}

QString UnreachableRoutes::ipProgram()
{
    // Searched once, on the first call. The sbin directories are often not in an ordinary user's
    // PATH; if they hold no `ip` either, the bare name is kept and the start then fails with an
    // error that is reported.
    static const QString program = [] {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("ip"));
        if (!found.isEmpty())
            return found;
        const QString inSbin = QStandardPaths::findExecutable(
            QStringLiteral("ip"),
            {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/bin")});
        return inSbin.isEmpty() ? QStringLiteral("ip") : inSbin;
    }();
    return program;
}

QString UnreachableRoutes::shortOutput(const QByteArray &output)
{
    const QByteArray text = output.trimmed();
    QString shown;
    for (const char c : text.left(MaxOutputShown)) {
        const auto byte = static_cast<unsigned char>(c);
        // Anything but printable ASCII is escaped, which keeps the output on one log line: a
        // newline (10) becomes \x0a. The limit counts bytes before escaping, so the text shown can
        // be longer.
        shown += byte >= 0x20 && byte < 0x7f ? QString(QLatin1Char(c))
                                             : QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    if (text.size() > MaxOutputShown)
        shown += QStringLiteral("...");
    return shown;
}
