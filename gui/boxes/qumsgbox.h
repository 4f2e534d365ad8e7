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
    // The buttons' smallest size; a caption that needs more gets more.
    static constexpr int MinButtonWidth = 60;
    static constexpr int MinButtonHeight = 25;

    QuMsgBox(QWidget *parent, const QString &text);

    // Shows the box modally; true when "Confirm" was clicked.
    bool confirmed();

private:
    QPushButton *confirmBtn = nullptr;
    QPushButton *cancelBtn = nullptr;
};
