#pragma once

#include "core/run/versionreading.h"
#include "core/transfer/outcomereason.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>

class QThread;
struct RunOptions;

// A run's pre-flight: asks every target whether it can be reached, the way a
// run would before its transfer, without sending a byte of a transfer. Each
// device is pinged (unless ping is off) and, for the devices whose transfer
// is TCP, a connection to the device port is opened and closed again without
// sending anything. Several devices are checked side by side on threads of
// the check's own; the results arrive as signals in the list's order of
// ending.
class ReachabilityCheck final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReachabilityCheck)

public:
    static constexpr int CheckedAtOnce = 16;
    static constexpr int ConnectLimitMs = 5000;

    using Probe = std::function<bool(const QString &address)>;
    // Reads the version of the device at a place in the list; false when
    // that device's version is not read.
    using VersionRead = std::function<bool(int index, VersionReading *reading)>;

    struct Result
    {
        int index = 0; // in the list
        QString address;
        bool reachable = false;
        bool pinged = false;
        bool answeredPing = false;
        bool portTried = false;
        bool portOpen = false;
        qint64 roundTripMs = -1; // the connection's opening or the ping's answer; -1 unknown
        OutcomeReason reason; // why it is not reachable
        // The firmware version, read from a reachable device when the check
        // was given a way to read it.
        bool versionTried = false;
        VersionReading version;
        // For the estimate: the transfer's kind and the package's size.
        bool tcp = false;
        qint64 packageBytes = 0;
    };

    ReachabilityCheck(bool ping, bool tcpPort, QObject *parent = nullptr);
    ~ReachabilityCheck() override;

    // Test seams: the ping probe and the port the connection goes to.
    void setProbe(Probe probe);
    void setPort(quint16 port);
    // Before start(): how a reachable device's version is read.
    void setVersionRead(VersionRead read);

    // Starts checking addresses; finished() follows the last result. With
    // tcpPorts, each address's own entry says whether its port is tried.
    void start(const QStringList &addresses, const QList<bool> &tcpPorts = QList<bool>());

    // The time a run of the results would take, at the options' devices side
    // by side and pause, counting each reachable device's package in the
    // blocks of its transfer, each a round trip (and for TCP at least the
    // send interval) apart, and the ping limit of each silent device. The
    // devices' own flashing is not known and not counted, nor are groups.
    static qint64 estimatedRunMs(const QList<Result> &results, const RunOptions &options);
    // One device's time in its slot, without the pause after it: its
    // transfer's blocks as above, or the ping limit of a silent device.
    static qint64 slotMs(const Result &result, const RunOptions &options);

signals:
    void deviceChecked(const ReachabilityCheck::Result &result);
    void finished();

private:
    void checkNext();
    Result check(int index, const QString &address, bool tryPort) const;
    bool connects(const QString &address, qint64 *roundTripMs, OutcomeReason *reason) const;

    const bool ping;
    const bool tcpPort;
    Probe probe;
    VersionRead versionRead;
    quint16 port;

    std::mutex mutex;
    QStringList queue; // guarded by mutex
    QList<bool> queuePorts; // guarded by mutex
    int nextIndex = 0; // guarded by mutex
    std::atomic<int> running {0};
    std::atomic<bool> stopping {false};
    QList<QThread *> threads;
};

Q_DECLARE_METATYPE(ReachabilityCheck::Result)
