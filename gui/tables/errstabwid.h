#pragma once

#include "gui/tables/ipstabwid.h"

// The addresses whose upgrade failed in the current or last run.
class ErrsTabWid : public IpsTabWid
{
    Q_OBJECT

public:
    explicit ErrsTabWid(QWidget *parent = nullptr);

public slots:
    void timeoutDone() override;

protected:
    void initHeader() override;
};
