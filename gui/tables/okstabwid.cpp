/*
 * Mirrors the job record's success list, marking the devices that needed no upgrade.
 */
#include "gui/tables/okstabwid.h"

#include "core/run/deviceoutcome.h"
#include "core/run/jobstate.h"
#include "gui/tables/devicedetailsdlg.h"

OksTabWid::OksTabWid(QWidget *parent)
    : ErrsTabWid(parent)
{
    // During a base constructor a virtual call runs the base's own version, so this header is set
    // here.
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

QString OksTabWid::shownText(const QString &address, const DeviceOutcome *outcome) const
{
    if (outcome && DeviceDetailsDlg::isCurrent(*outcome))
        return tr("%1 (current)").arg(address);
    return address;
}
