#include "gui/tables/okstabwid.h"

#include "core/run/jobstate.h"

OksTabWid::OksTabWid(QWidget *parent)
    : ErrsTabWid(parent)
{
    initHeader();
}

void OksTabWid::initHeader()
{
    initTable({tr("Successful list")}, 0);
}

void OksTabWid::timeoutDone()
{
    refreshFromList(jobState->okList());
}
