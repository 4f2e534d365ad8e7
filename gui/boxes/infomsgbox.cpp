/*
 * Shows an information notice through the shared style, with a translated caption.
 */
#include "gui/boxes/infomsgbox.h"

#include "gui/boxes/msgboxstyle.h"

InfoMsgBox::InfoMsgBox(QWidget *parent, const QString &text)
    : QMessageBox(parent)
{
    MsgBoxStyle::showNotice(this, QMessageBox::Information, text, tr("Confirm"));
}
