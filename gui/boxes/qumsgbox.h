#pragma once

#include <QMessageBox>

class QPushButton;

// A question with "Confirm" and "Cancel". Esc and the window's close button
// answer "Cancel"; only a click on "Confirm" (or Enter, which the focused
// "Confirm" takes) confirms.
class QuMsgBox : public QMessageBox
{
    Q_OBJECT

public:
    QuMsgBox(QWidget *parent, const QString &text);

    // Shows the box modally; true when "Confirm" was clicked.
    bool confirmed();

private:
    QPushButton *confirmBtn = nullptr;
    QPushButton *cancelBtn = nullptr;
};
