#pragma once

#include "gui/tables/errstabwid.h"

// The addresses upgraded successfully in the current or last run, and those
// already current, marked as such.
class OksTabWid : public ErrsTabWid
{
    Q_OBJECT

public:
    explicit OksTabWid(QWidget *parent = nullptr);

public slots:
    void timeoutDone() override;

protected:
    void initHeader() override;
    // A "Current" device is marked: it succeeded without an upgrade.
    QString shownText(const QString &address, const DeviceOutcome *outcome) const override;
};
