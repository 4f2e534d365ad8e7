#pragma once

#include <QMessageBox>

// Shows the error modally from the constructor, which returns once the box has
// been dismissed; Enter, Esc and the close button all count as "Confirm".
class CriticalMsgBox : public QMessageBox
{
    Q_OBJECT

public:
    CriticalMsgBox(QWidget *parent, const QString &text);
};
