#pragma once

#include <QMessageBox>

// Shows the error modally from the constructor, which returns once the box has
// been dismissed; Enter, Esc and the close button all count as "Confirm".
class CriticalMsgBox : public QMessageBox
{
    Q_OBJECT

public:
    CriticalMsgBox(QWidget *parent, const QString &text);

    // While another dialog or a popup is open, a box opened now would nest
    // inside its loop; callers wait for it to close instead.
    static bool wouldNest();
};
