#pragma once

#include <QFont>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

// The look shared by every message box of the program.
class MsgBoxStyle
{
public:
    static QString styleSheet()
    {
        return QStringLiteral("QPushButton:hover{background-color:rgb(91, 237, 238);}");
    }

    // One font for every box, whether it belongs to a zone (which would lend
    // it the zone's font) or to no window at all.
    static QFont font() { return QFont(QStringLiteral("微软雅黑"), 11); }

    // Dresses a notice with its one button and shows it modally. The caption
    // comes translated by the caller, whose class names the translation.
    static void showNotice(QMessageBox *box, QMessageBox::Icon icon, const QString &text,
                           const QString &confirmCaption)
    {
        box->resize(500, 400);
        box->setFont(font());
        box->setIcon(icon);
        box->setText(text);
        QPushButton *confirmBtn = box->addButton(confirmCaption, QMessageBox::AcceptRole);
        box->setDefaultButton(confirmBtn);
        confirmBtn->setMinimumSize(75, 29);
        confirmBtn->setFocus();
        box->setStyleSheet(styleSheet());
        box->exec();
    }
};
