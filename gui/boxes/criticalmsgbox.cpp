/*
 * Shows an error through the shared notice style, and tells callers whether a modal window or
 * popup is open.
 */
#include "gui/boxes/criticalmsgbox.h"

#include "gui/boxes/msgboxstyle.h"

#include <QApplication>

CriticalMsgBox::CriticalMsgBox(QWidget *parent, const QString &text)
    : QMessageBox(parent)
{
    MsgBoxStyle::showNotice(this, QMessageBox::Critical, text, tr("Confirm"));
}

bool CriticalMsgBox::wouldNest()
{
    return QApplication::activeModalWidget() || QApplication::activePopupWidget();
}
