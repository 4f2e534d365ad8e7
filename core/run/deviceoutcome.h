#pragma once

#include "core/transfer/outcomereason.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

// How one target of a run ended, as the run engine records it: the row of the
// job record and the journal, and what a front end reports beyond that.
struct DeviceOutcome
{
    // The time format of the job record's rows (the window's table and the
    // workbook); the journal writes RunJournal::timeText().
    static const QString TimeFormat;

    int number = 0; // the record's running number: the order of ending in the run
    QString address; // as typed in the list
    QString result; // "Successful", "Failure", "IP isn't existence", "Held"
    bool succeeded = false;
    OutcomeReason reason; // empty for "Successful"
    QDateTime started; // null for a device that never started
    QDateTime ended;
    qint64 bytesSent = 0; // package bytes handed to the device's connection
    QString transferNote; // what the transfer agreed with the device, such as TFTP options; may be empty
    int slot = -1; // -1 for a device that never started
    int devType = -1; // as RunTarget::devType
    QString group;
    QString packageName; // the bare name of the package file
    // What held a "Held" device: RunEngine::holdName() of the run's hold, or
    // "group failure"; empty for every other result.
    QString heldBy;

    // Package bytes a second from the device's start to its end; -1 when
    // nothing was sent.
    qint64 throughput() const;

    // The journal's row: number, time, address, result, reason; with the
    // target columns also type, group, package, what the transfer agreed and
    // the throughput.
    QStringList row(bool withTarget = false) const;
    // The target columns alone.
    QStringList targetFields() const;
};

Q_DECLARE_METATYPE(DeviceOutcome)
