#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QStyle>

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

    // Gives the button a fixed size that holds its caption in its font, and
    // at least `minimum`. A caption measured in points grows with the display's
    // scale and with a translation, while a size in pixels stays put: a fixed
    // size alone would cut the caption off.
    static void fitButtonToCaption(QPushButton *button, const QSize &minimum)
    {
        const QFontMetrics metrics(button->font());
        const int padding = captionPadding(button);
        button->setFixedSize(qMax(minimum.width(), metrics.horizontalAdvance(button->text()) + padding),
                             qMax(minimum.height(), metrics.height() + padding));
    }

    // What the button's style draws around its caption, on each axis: the
    // margin on both sides and the frame on both sides.
    static int captionPadding(const QPushButton *button)
    {
        const QStyle *style = button->style();
        return style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button)
               + 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
    }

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
