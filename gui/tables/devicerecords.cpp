#include "gui/tables/devicerecords.h"

#include "core/run/runengine.h"

DeviceRecords::DeviceRecords(QObject *parent)
    : QObject(parent)
{
}

void DeviceRecords::watch(RunEngine *engine)
{
    // A run's start is posted before any of its records, so a record of the
    // new run is never cleared away with the old ones.
    connect(engine, &RunEngine::runStarted, this, &DeviceRecords::clear, Qt::QueuedConnection);
    connect(engine, &RunEngine::deviceEnded, this, &DeviceRecords::store, Qt::QueuedConnection);
}

const DeviceOutcome *DeviceRecords::find(const QString &address, quint64 *stamp) const
{
    const auto found = records.constFind(address);
    if (found == records.constEnd()) {
        if (stamp)
            *stamp = 0;
        return nullptr;
    }
    if (stamp)
        *stamp = found->stamp;
    return &found->outcome;
}

void DeviceRecords::store(const DeviceOutcome &outcome)
{
    Entry &entry = records[outcome.address];
    entry.outcome = outcome;
    entry.stamp = ++lastStamp;
    emit changed();
}

void DeviceRecords::clear()
{
    records.clear();
    ++lastStamp;
    emit changed();
}
