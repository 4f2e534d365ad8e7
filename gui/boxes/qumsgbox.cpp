#include "gui/boxes/qumsgbox.h"

#include "gui/boxes/msgboxstyle.h"

#include <QPushButton>

QuMsgBox::QuMsgBox(QWidget *parent, const QString &text)
    : QMessageBox(parent)
{
    resize(600, 400);
    setFont(MsgBoxStyle::font());
    setIcon(QMessageBox::Question);
    setText(text);
    confirmBtn = addButton(tr("Confirm"), QMessageBox::AcceptRole);
    cancelBtn = addButton(tr("Cancel"), QMessageBox::AcceptRole);
    MsgBoxStyle::fitButtonToCaption(confirmBtn, {MinButtonWidth, MinButtonHeight});
    MsgBoxStyle::fitButtonToCaption(cancelBtn, {MinButtonWidth, MinButtonHeight});
    setDefaultButton(confirmBtn);
    // Esc and the window's close button answer "Cancel": a question is never
    // confirmed by a key meant to back out.
    setEscapeButton(cancelBtn);
    cancelBtn->setFocus();
    confirmBtn->setFocus();
    setStyleSheet(MsgBoxStyle::styleSheet());
}

bool QuMsgBox::confirmed()
{
    exec();
    return clickedButton() == confirmBtn;
}
