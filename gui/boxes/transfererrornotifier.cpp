#include "gui/boxes/transfererrornotifier.h"

#include "core/run/tcpupgrade.h"
#include "gui/boxes/criticalmsgbox.h"

#include <QTimer>

TransferErrorNotifier::TransferErrorNotifier(QObject *parent)
    : QObject(parent)
    , nextBox(new QTimer(this))
{
    nextBox->setSingleShot(true);
    connect(nextBox, &QTimer::timeout, this, &TransferErrorNotifier::showPending);
}

void TransferErrorNotifier::watch(TcpUpgrade *worker)
{
    // Queued: the failure is reported from inside the socket's notification, and
    // a modal loop run there would keep that socket from reporting anything
    // more, so the next device's session would stall until the box is closed.
    connect(worker, &TcpUpgrade::failureSig, this, &TransferErrorNotifier::showFailure, Qt::QueuedConnection);
}

void TransferErrorNotifier::setBoxGap(int ms)
{
    boxGapMs = ms;
    if (nextBox->isActive()) {
        nextBox->stop();
        scheduleNext();
    }
}

void TransferErrorNotifier::showFailure(const QString &text)
{
    // Memory stays bounded however many devices fail before the operator looks.
    if (pending.size() < MaxListedFailures)
        pending.append(text);
    else
        ++unlistedCount;
    scheduleNext();
}

void TransferErrorNotifier::scheduleNext()
{
    if (showing || nextBox->isActive())
        return;
    qint64 wait = 0;
    if (sinceLastBox.isValid())
        wait = qMax<qint64>(0, boxGapMs - sinceLastBox.elapsed());
    nextBox->start(int(wait));
}

void TransferErrorNotifier::showPending()
{
    if (showing || pending.isEmpty())
        return;
    if (CriticalMsgBox::wouldNest()) {
        nextBox->start(ModalRetryMs);
        return;
    }
    const QString text = pendingText();
    pending.clear();
    unlistedCount = 0;
    showing = true;
    {
        CriticalMsgBox box(nullptr, text);
    }
    showing = false;
    sinceLastBox.start();
    if (!pending.isEmpty())
        scheduleNext();
}

QString TransferErrorNotifier::pendingText() const
{
    if (pending.size() == 1 && unlistedCount == 0)
        return pending.constFirst();
    QString text = tr("%1 transfers failed:").arg(pending.size() + unlistedCount);
    for (const QString &failure : pending)
        text += QLatin1Char('\n') + failure;
    if (unlistedCount > 0)
        text += QLatin1Char('\n')
                + tr("... and %1 more; the fail table lists every address.").arg(unlistedCount);
    return text;
}
