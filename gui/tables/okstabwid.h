#pragma once

#include "gui/tables/errstabwid.h"

// The addresses upgraded successfully in the current or last run.
class OksTabWid : public ErrsTabWid
{
    Q_OBJECT

public:
    explicit OksTabWid(QWidget *parent = nullptr);

public slots:
    void timeoutDone() override;

protected:
    void initHeader() override;
};
