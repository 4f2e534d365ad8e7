#pragma once

#include <QMessageBox>

// Shows the notice modally from the constructor, which returns once the box has
// been dismissed; Enter, Esc and the close button all count as "Confirm".
class InfoMsgBox : public QMessageBox
{
    Q_OBJECT

public:
    InfoMsgBox(QWidget *parent, const QString &text);
};
