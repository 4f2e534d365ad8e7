#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>

class QProcess;

// Takes simulated devices off the network and puts them back the way a real
// network sees it: "ip route add unreachable A.B.C.D/32 table local" makes the
// address refuse ping, TCP and UDP alike, "ip route del ..." undoes it. It acts
// only inside the private namespace of tools/netns-run (PELLMORE_NETNS=1, and
// no interface but the loopback), only on the loopback addresses it was told
// the simulator serves, and removeAll() (also run on destruction) takes away
// every route it added. `ip` runs as a child process with an argument list,
// never through a shell, at most MaxRunning at a time. Lives on the thread
// that created it.
class UnreachableRoutes final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UnreachableRoutes)

public:
    static constexpr int MaxRunning = 4;
    // Bound on one run of `ip`; a change that takes longer is given up.
    static constexpr int IpTimeoutMs = 10000;
    // Set by tools/netns-run for the command it runs.
    static constexpr char NamespaceVariable[] = "PELLMORE_NETNS";

    explicit UnreachableRoutes(QObject *parent = nullptr);
    ~UnreachableRoutes() override;

    // Whether routes may be changed here: inside tools/netns-run only, in a
    // namespace with no interface but the loopback. False with the reason.
    static bool permitted(QString *why);
    // The only addresses whose routes are ever touched (loopback ones only).
    void setServed(const QSet<quint32> &addresses);

    // Blocks until every address is unreachable. False with the reason.
    bool makeUnreachableNow(const QList<quint32> &addresses, QString *error);
    // Queued; changed() tells when the route is in place or gone.
    void makeUnreachable(quint32 address);
    void makeReachable(quint32 address);
    // Blocks until every route added so far is gone; false when `ip` said otherwise.
    bool removeAll();

signals:
    void changed(quint32 address, bool unreachable, bool ok);

private:
    struct Change
    {
        quint32 address = 0;
        bool unreachable = false;
    };

    bool mayTouch(quint32 address) const;
    void enqueue(const Change &change);
    void startNext();
    void finish(QProcess *process, const Change &change, bool ok);
    // Runs `ip -force -batch -` with one command per line; false with ip's output.
    bool runBatch(const QStringList &commands, QString *error);
    static QStringList routeArguments(quint32 address, bool unreachable);
    static QString ipProgram();
    static QString shortOutput(const QByteArray &output);

    QSet<quint32> served;
    // Routes added and not yet removed, those being added included.
    QSet<quint32> added;
    std::deque<Change> queue;
    QSet<QProcess *> running;
};
