/*
 * Mirrors the job record's fail list into a one-column table on the refresh tick.
 */
#include "gui/tables/errstabwid.h"

#include "core/run/jobstate.h"

ErrsTabWid::ErrsTabWid(QWidget *parent)
    : IpsTabWid(parent)
{
    initHeader();
}

void ErrsTabWid::initHeader()
{
    initTable({tr("Fail list")}, 0);
}

void ErrsTabWid::timeoutDone()
{
    refreshFromList(jobState->failList());
}
