#include "app/criticalmsgbox.h"

#include "app/msgboxstyle.h"

CriticalMsgBox::CriticalMsgBox(QWidget *parent, const QString &text)
    : QMessageBox(parent)
{
    MsgBoxStyle::showNotice(this, QMessageBox::Critical, text, tr("Confirm"));
}
