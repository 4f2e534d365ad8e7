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
    // When the transfer ended, for a device then watched back from its
    // reboot; null otherwise (the transfer ended with the record).
    QDateTime transferEnded;
    qint64 bytesSent = 0; // package bytes handed to the device's connection
    QString transferNote; // what the transfer agreed with the device, such as TFTP options; may be empty
    int slot = -1; // -1 for a device that never started
    int devType = -1; // as RunTarget::devType
    QString group;
    QString packageName; // the bare name of the package file
    // The firmware version read before the transfer ("unknown" when the read
    // failed) and once the device was back; empty when not read.
    QString versionBefore;
    QString versionAfter;
    // From the end of the transfer until the device answered again; -1 when
    // it was not watched or never came back.
    qint64 backAfterMs = -1;
    // Which attempt this record is, of how many the run allows the device; a
    // record that is not final is followed by another attempt.
    int attempt = 1;
    int attempts = 1;
    bool final = true;
    // What held a "Held" device: RunEngine::holdName() of the run's hold, or
    // "group failure"; empty for every other result.
    QString heldBy;

    // Package bytes a second from the device's start to the end of its
    // transfer; -1 when nothing was sent.
    qint64 throughput() const;

    // The journal's row: number, time, address, result, reason; with the
    // target columns also type, group, package, what the transfer agreed, the
    // throughput, the attempt and the proof columns.
    QStringList row(bool withTarget = false) const;
    // The target columns alone.
    QStringList targetFields() const;
    // The columns that prove an upgrade: version before, version after and
    // seconds until back.
    QStringList proofFields() const;
    // "2 of 3"; empty for a device allowed one attempt.
    QString attemptText() const;
};

Q_DECLARE_METATYPE(DeviceOutcome)
