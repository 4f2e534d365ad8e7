#include "tables/okstabwid.h"

#include "app/jobstate.h"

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
