/*
 * Builds an error box with a single confirm button and runs it modally inside the constructor, so
 * creating the object blocks until the user closes it.
 */
#include "app/criticalmsgbox.h"

#include "app/msgboxstyle.h"

#include <QPushButton>

CriticalMsgBox::CriticalMsgBox(QWidget *parent, const QString &text)
    : QMessageBox(parent)
{
    resize(500, 400);
    setIcon(QMessageBox::Critical);
    setText(text);
    confirmBtn = addButton(tr("Confirm"), QMessageBox::AcceptRole);
    setDefaultButton(confirmBtn);
    confirmBtn->setMinimumSize(75, 29);
    confirmBtn->setFocus();
    setStyleSheet(MsgBoxStyle::styleSheet());
    exec();
}
