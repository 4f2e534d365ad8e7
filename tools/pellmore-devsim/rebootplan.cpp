/*
 * Turns the texts of the reboot options into a plan and answers, for each address, how that device
 * behaves. The setters parse one option at a time and keep it only when it is valid. check() comes
 * after them, once the options and the simulated addresses are known, because a fault may be read
 * before the reboot time it depends on. behaviourOf() then folds the faults that cover an address
 * into one Behaviour, and changesRoutes() sums up the plan as a whole.
 */
#include "rebootplan.h"

#include "core/addresses/ipv4address.h"

#include <QRegularExpression>

#include <cmath>

namespace {

const QString NeverBack = QStringLiteral("never-back");
const QString OldVersion = QStringLiteral("old-version");
const QString AwayAfter = QStringLiteral("away-after");
const QString StartAway = QStringLiteral("start-away");

} // namespace

bool RebootPlan::setRebootSeconds(const QString &text, QString *error)
{
    const std::optional<int> ms = readSeconds(text, false);
    // Zero is refused as well, so rebootMs is either unset or at least 1 ms; the tests elsewhere
    // for whether it is set rely on nothing else. A refused text leaves an earlier value in place.
    if (!ms) {
        *error
            = QStringLiteral("--reboot takes a number of seconds above 0 and up to %1, such as 0.5: \"%2\"")
                  .arg(MaxSeconds)
                  .arg(text);
        return false;
    }
    rebootMs = *ms;
    return true;
}

bool RebootPlan::addFault(const QString &text, QString *error)
{
    // The first "@" ends the mode, and the first colon in the mode ends the name:
    // "away-after:0.5@A,B" gives the name "away-after", the argument "0.5" and the list "A,B".
    const int at = text.indexOf(QLatin1Char('@'));
    const QString mode = at < 0 ? text : text.left(at);
    const QString name = mode.section(QLatin1Char(':'), 0, 0);
    const bool hasArgument = mode.contains(QLatin1Char(':'));
    const QString argument = mode.section(QLatin1Char(':'), 1);

    Fault fault;
    fault.text = text;
    if (name == NeverBack || name == OldVersion) {
        fault.kind = name == NeverBack ? Kind::NeverBack : Kind::OldVersion;
        if (hasArgument) {
            *error = QStringLiteral("reboot fault \"%1\" takes no argument").arg(text);
            return false;
        }
    } else if (name == AwayAfter || name == StartAway) {
        fault.kind = name == AwayAfter ? Kind::AwayAfter : Kind::StartAway;
        // Zero is a real choice for away-after, which then leaves without delay. For start-away it
        // is refused, as startAwayMs 0 already means present from the start.
        const std::optional<int> ms = readSeconds(argument, fault.kind == Kind::AwayAfter);
        if (!hasArgument || !ms) {
            *error = QStringLiteral("reboot fault \"%1\" needs seconds after the colon, such as %2:0.5")
                         .arg(text, name);
            return false;
        }
        fault.ms = *ms;
    } else {
        *error = QStringLiteral("unknown reboot fault \"%1\" (known: never-back, old-version, "
                                "away-after:SECONDS, start-away:SECONDS)")
                     .arg(text);
        return false;
    }
    // Without "@" the address set stays empty, which covers() takes as every device. The fault is
    // a local until the append below, so a bad list adds nothing to the plan.
    if (at >= 0 && !readAddresses(text.mid(at + 1), &fault.addresses, error)) {
        *error = QStringLiteral("reboot fault \"%1\": %2").arg(text, *error);
        return false;
    }
    faults.append(fault);
    return true;
}

bool RebootPlan::check(const QSet<quint32> &served, QString *error) const
{
    for (const Fault &fault : faults) {
        // never-back and away-after only alter a reboot, so they mean nothing without one;
        // old-version and start-away stand on their own.
        if (!rebootMs && fault.kind != Kind::StartAway && fault.kind != Kind::OldVersion) {
            *error = QStringLiteral("reboot fault \"%1\" needs --reboot SECONDS").arg(fault.text);
            return false;
        }
        for (const quint32 address : fault.addresses) {
            if (!served.contains(address)) {
                *error = QStringLiteral("reboot fault \"%1\": %2 is not a simulated device")
                             .arg(fault.text, Ipv4Address::fromValue(address));
                return false;
            }
        }
    }
    return true;
}

RebootPlan::Behaviour RebootPlan::behaviourOf(quint32 address) const
{
    // Faults of different kinds add up. With "away-after:1" followed by "away-after:2@A", device A
    // gets 2000 ms and the others 1000 ms.
    Behaviour behaviour;
    behaviour.reboots = rebootMs.has_value();
    behaviour.awayForMs = rebootMs.value_or(0);
    // In the order given: a later fault of the same kind wins.
    for (const Fault &fault : faults) {
        if (!fault.covers(address))
            continue;
        switch (fault.kind) {
        case Kind::NeverBack:
            behaviour.comesBack = false;
            break;
        case Kind::OldVersion:
            behaviour.keepsOldVersion = true;
            break;
        case Kind::AwayAfter:
            behaviour.awayAfterMs = fault.ms;
            break;
        case Kind::StartAway:
            behaviour.startAwayMs = fault.ms;
            break;
        }
    }
    return behaviour;
}

bool RebootPlan::changesRoutes() const
{
    if (rebootMs)
        return true;
    for (const Fault &fault : faults) {
        if (fault.kind == Kind::StartAway)
            return true;
    }
    return false;
}

QString RebootPlan::faultHelp()
{
    return QStringLiteral(
        "Reboot faults (--reboot-fault, may be given more than once; @ADDRESS[,ADDRESS...]\n"
        "limits one to those devices):\n"
        "  never-back             go away after the upgrade and never come back\n"
        "  old-version            come back on the old version: the image was rejected\n"
        "  away-after:SECONDS     go away SECONDS after the upgrade (default 0.2)\n"
        "  start-away:SECONDS     be away from the start for SECONDS, then present\n");
}

// Whole or decimal seconds, "2", "0.5" or ".25", to the millisecond.
std::optional<int> RebootPlan::readSeconds(const QString &text, bool zeroAllowed)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]+(\\.[0-9]*)?|\\.[0-9]+)$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    const double seconds = text.toDouble();
    // Checked before the conversion, so that the product fits an int: the limit of 86400 s gives
    // 86400000 ms.
    if (!(seconds <= MaxSeconds))
        return std::nullopt;
    // Rounding can turn a small positive text into zero, as 0.0004 does, so the zero test looks at
    // the milliseconds and not at the text.
    const int ms = int(std::lround(seconds * 1000));
    if (ms == 0 && !zeroAllowed)
        return std::nullopt;
    return ms;
}

bool RebootPlan::readAddresses(const QString &list, QSet<quint32> *addresses, QString *error)
{
    const QStringList texts = list.split(QLatin1Char(','));
    for (const QString &text : texts) {
        const std::optional<quint32> value = Ipv4Address::toValue(text.trimmed());
        if (!value) {
            *error = QStringLiteral("\"%1\" is not an IPv4 address").arg(text);
            return false;
        }
        // A repeated address collapses in the set. After a failure the set may hold the addresses
        // that came before the bad one.
        addresses->insert(*value);
    }
    return true;
}
