#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

// When each simulated device goes away and comes back, read from --reboot and
// --reboot-fault: the one place those texts are parsed. A device reboots after
// a successful upgrade when --reboot is given; the faults change that for all
// devices or for the addresses after "@". A plain value class: it starts no
// timer and touches no route (DeviceFleet does).
class RebootPlan
{
public:
    // A device that restarts after flashing still lets its last reply (FINISH,
    // the last ACK) leave first; going away at once could cut it off.
    static constexpr int DefaultAwayAfterMs = 200;
    // The longest any of the times may be, which also keeps milliseconds in an int.
    static constexpr int MaxSeconds = 24 * 3600;

    struct Behaviour
    {
        // A successful upgrade makes the device go away and, unless comesBack
        // is false, come back awayForMs later.
        bool reboots = false;
        int awayAfterMs = DefaultAwayAfterMs;
        int awayForMs = 0;
        bool comesBack = true;
        // The image was rejected: the device comes back on the version it had.
        bool keepsOldVersion = false;
        // Away from the simulator's start for this long; 0: present from the start.
        int startAwayMs = 0;
    };

    // "0.5" -> the devices reboot for 500 ms. False with the reason.
    bool setRebootSeconds(const QString &text, QString *error);
    // "never-back", "old-version", "away-after:SECONDS" or "start-away:SECONDS",
    // each optionally followed by "@ADDRESS[,ADDRESS...]". False with the reason.
    bool addFault(const QString &text, QString *error);
    // False with the reason when a fault names an address that is not simulated,
    // or needs --reboot that was not given.
    bool check(const QSet<quint32> &served, QString *error) const;

    Behaviour behaviourOf(quint32 address) const;
    // Whether any device may ever go away: the routes of the namespace are then changed.
    bool changesRoutes() const;

    // Text for --help: one line per fault.
    static QString faultHelp();

private:
    enum class Kind { NeverBack, OldVersion, AwayAfter, StartAway };
    struct Fault
    {
        Kind kind = Kind::NeverBack;
        int ms = 0;
        QString text;
        // Empty: every device.
        QSet<quint32> addresses;
        bool covers(quint32 address) const { return addresses.isEmpty() || addresses.contains(address); }
    };

    static std::optional<int> readSeconds(const QString &text, bool zeroAllowed);
    static bool readAddresses(const QString &list, QSet<quint32> *addresses, QString *error);

    std::optional<int> rebootMs;
    QList<Fault> faults;
};
