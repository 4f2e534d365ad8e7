#include "cli/runestimate.h"

#include <QHash>
#include <QVector>

#include <algorithm>
#include <limits>
#include <map>

namespace {

// The devices of one group in flight: when each of them ends.
using GroupEnds = QHash<QString, QList<qint64>>;

// The devices of group still in flight at now. The schedule's time never
// goes back, so the devices that have ended are dropped for good.
int inFlightAt(GroupEnds &ends, const QString &group, qint64 now)
{
    QList<qint64> &times = ends[group];
    times.erase(std::remove_if(times.begin(), times.end(), [now](qint64 end) { return end <= now; }),
                times.end());
    return times.size();
}

// The first moment at which a device of group ends.
qint64 nextEnd(const GroupEnds &ends, const QString &group)
{
    const QList<qint64> times = ends.value(group);
    return times.isEmpty() ? std::numeric_limits<qint64>::max()
                           : *std::min_element(times.cbegin(), times.cend());
}

} // namespace

qint64 RunEstimate::durationMs(const QList<Device> &devices, const RunOptions &options)
{
    const int slots = qBound(1, options.atOnce, RunOptions::MaxAtOnce);
    const int perGroup = qMax(1, options.groupAtOnce);
    const qint64 pauseMs = qMax(0, options.pauseMs);
    QVector<qint64> slotFree(slots, 0);
    GroupEnds groupEnds;
    qint64 runEnd = 0;
    auto start = [&](int slot, const Device &device, qint64 at) {
        const qint64 transferEnd = at + device.slotMs;
        const qint64 end = transferEnd + device.backMs;
        slotFree[slot] = transferEnd + pauseMs;
        if (!device.group.isEmpty())
            groupEnds[device.group].append(end);
        runEnd = qMax(runEnd, end);
        return end;
    };

    // The canaries: one at a time in the first slot, each once the one before has ended.
    const int canaries = qBound(0, options.canary, int(devices.size()));
    qint64 canariesEnd = 0;
    for (int i = 0; i < canaries; ++i)
        canariesEnd = start(0, devices.at(i), qMax(slotFree.at(0), canariesEnd));
    for (qint64 &free : slotFree)
        free = qMax(free, canariesEnd);

    // The rest in list order: the slot free first takes the first device
    // whose group has room; when none has, it waits for a group's device to
    // end. The slot free first is never earlier than the one before it.
    std::map<int, QString> groupHeads; // list place of each group's first device left
    QHash<QString, QList<int>> groupQueues;
    QList<int> ungrouped;
    for (int i = canaries; i < devices.size(); ++i) {
        const QString &group = devices.at(i).group;
        if (group.isEmpty()) {
            ungrouped.append(i);
        } else {
            if (!groupQueues.contains(group))
                groupHeads.emplace(i, group);
            groupQueues[group].append(i);
        }
    }
    int ungroupedNext = 0;
    while (ungroupedNext < ungrouped.size() || !groupHeads.empty()) {
        const int slot = int(std::min_element(slotFree.cbegin(), slotFree.cend()) - slotFree.cbegin());
        const qint64 now = slotFree.at(slot);
        int chosen = ungroupedNext < ungrouped.size() ? ungrouped.at(ungroupedNext) : -1;
        QString chosenGroup;
        qint64 wakeAt = std::numeric_limits<qint64>::max();
        for (const auto &head : groupHeads) {
            if (chosen >= 0 && head.first > chosen)
                break;
            if (inFlightAt(groupEnds, head.second, now) < perGroup) {
                chosen = head.first;
                chosenGroup = head.second;
                break;
            }
            wakeAt = qMin(wakeAt, nextEnd(groupEnds, head.second));
        }
        if (chosen < 0) {
            slotFree[slot] = wakeAt;
            continue;
        }
        start(slot, devices.at(chosen), now);
        if (chosenGroup.isEmpty()) {
            ++ungroupedNext;
            continue;
        }
        QList<int> &queue = groupQueues[chosenGroup];
        queue.removeFirst();
        groupHeads.erase(chosen);
        if (!queue.isEmpty())
            groupHeads.emplace(queue.first(), chosenGroup);
    }
    return runEnd;
}
