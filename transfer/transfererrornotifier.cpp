#include "transfer/transfererrornotifier.h"

#include "app/criticalmsgbox.h"
#include "transfer/tcpupgrade.h"

TransferErrorNotifier::TransferErrorNotifier(QObject *parent)
    : QObject(parent)
{
}

void TransferErrorNotifier::watch(TcpUpgrade *worker)
{
    // Queued: the failure is reported from inside the socket's notification, and
    // a modal loop run there would keep that socket from reporting anything
    // more, so the next device's session would stall until the box is closed.
    connect(worker, &TcpUpgrade::failureSig, this, &TransferErrorNotifier::showFailure, Qt::QueuedConnection);
}

void TransferErrorNotifier::showFailure(const QString &text)
{
    CriticalMsgBox box(nullptr, text);
}
