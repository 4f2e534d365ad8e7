#pragma once

#include <QMessageBox>

class QPushButton;

// A question with "Confirm" and "Cancel". Neither button is the escape button:
// Esc and the window's close button do nothing, so an answer is always a click.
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
