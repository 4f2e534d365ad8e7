#pragma once

#include "core/run/deviceoutcome.h"

#include <QHash>
#include <QObject>
#include <QString>

class RunEngine;

// The window's copy of the outcome records of the current or last run, keyed
// by address: the latest record of each address (a retried device's last
// attempt). Filled from the engines' deviceEnded and emptied when one of them
// starts a new run, so it never holds more than the devices of one run. Every
// record carries a stamp that no other record has had, so that a view can
// tell that what it built from a record is still current. GUI thread.
class DeviceRecords final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceRecords)

public:
    explicit DeviceRecords(QObject *parent = nullptr);

    // Takes the engine's records from now on; queued, as the engine reports
    // from its run's threads.
    void watch(RunEngine *engine);

    // The address's record, or null; the pointer lasts until the next change.
    // The stamp, when asked for, is 0 without a record.
    const DeviceOutcome *find(const QString &address, quint64 *stamp = nullptr) const;
    int size() const { return records.size(); }
    // Goes up with every change, so that a view can skip a tick when nothing
    // changed since it last looked.
    quint64 revision() const { return lastStamp; }

public slots:
    void store(const DeviceOutcome &outcome);
    void clear();

signals:
    void changed();

private:
    struct Entry
    {
        DeviceOutcome outcome;
        quint64 stamp = 0;
    };

    QHash<QString, Entry> records;
    quint64 lastStamp = 0;
};
