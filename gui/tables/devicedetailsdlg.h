#pragma once

#include <QDialog>
#include <QPair>
#include <QString>
#include <QVector>

struct DeviceOutcome;

// A read-only view of one device's outcome record, opened from a row of the
// window's tables. The same fields make the row's tool tip. GUI thread.
class DeviceDetailsDlg final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DeviceDetailsDlg)

public:
    using Field = QPair<QString, QString>; // label, value

    // The outcome may be null: the device has no record in this run yet.
    DeviceDetailsDlg(const QString &address, const DeviceOutcome *outcome, QWidget *parent = nullptr);

    // The record's fields that have a value, in reading order.
    static QVector<Field> fields(const DeviceOutcome &outcome);
    // The address, then one "label: value" line a field, as escaped rich
    // text; empty without a record.
    static QString toolTipText(const QString &address, const DeviceOutcome *outcome);
    // A "Current" device was already on the expected version and got nothing.
    static bool isCurrent(const DeviceOutcome &outcome);
};
