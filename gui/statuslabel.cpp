/*
 * Fits a text into the label's fixed place and paints it line by line. relayout() is the single
 * step that works out the font and the lines, keeps them in `fit` beside the text they were made
 * from, and asks for a repaint. showText(), a resize and a font change all run it. paintEvent()
 * draws from that stored result and lays the text out again only when the text has changed since.
 */
#include "gui/statuslabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace {

constexpr qreal PointSizeStep = 0.5;

} // namespace

StatusLabel::StatusLabel(QWidget *parent)
    : QLabel(parent)
{
}

void StatusLabel::showText(const QString &text)
{
    if (text == this->text())
        return;
    setText(text);
    relayout();
}

QStringList StatusLabel::shownLines() const
{
    return fit.lines;
}

QFont StatusLabel::shownFont() const
{
    return fit.font;
}

void StatusLabel::paintEvent(QPaintEvent *)
{
    // Also reached by a text set through QLabel::setText().
    if (laidOutText != text())
        relayout();
    QPainter painter(this);
    painter.setFont(fit.font);
    const QFontMetrics metrics(fit.font);
    const QRect area = contentsRect();
    const int blockHeight = metrics.lineSpacing() * fit.lines.size();
    int top = area.top();
    if (alignment() & Qt::AlignVCenter)
        top += (area.height() - blockHeight) / 2;
    else if (alignment() & Qt::AlignBottom)
        top += area.height() - blockHeight;
    const int horizontal = int(alignment() & Qt::AlignHorizontal_Mask);
    for (const QString &line : qAsConst(fit.lines)) {
        const QRect lineRect(area.left(), top, area.width(), metrics.lineSpacing());
        // The blanks a line was broken after stay in `fit.lines` but are trimmed here, as they
        // would shift a centred or right-aligned line.
        style()->drawItemText(&painter, lineRect, horizontal | Qt::AlignVCenter, palette(), isEnabled(),
                              line.trimmed(), foregroundRole());
        top += metrics.lineSpacing();
    }
}

void StatusLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    relayout();
}

void StatusLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        relayout();
}

void StatusLabel::relayout()
{
    // Noted so that paintEvent() finds the layout current; otherwise each paint would lay out
    // again and, through update(), ask for another paint.
    laidOutText = text();
    fit = fitText();
    if (toolTip() != laidOutText)
        setToolTip(laidOutText);
    if (accessibleDescription() != laidOutText)
        setAccessibleDescription(laidOutText);
    update();
}

StatusLabel::Fit StatusLabel::fitText() const
{
    const int width = qMax(1, contentsRect().width());
    QFont candidate = font();
    // Pixel-sized fonts have no point size to step down from.
    const bool canShrink = candidate.pointSizeF() > 0;
    // Each turn tries a font half a point smaller: from 8 pt the sizes are 8, 7.5 and 7, and as
    // 6.5 is below MinPointSize, 7 is the last.
    for (;;) {
        const int maxLines = linesThatFit(candidate);
        const QStringList lines = wrap(text(), candidate, width);
        if (lines.size() <= maxLines)
            return {candidate, lines};
        const qreal smaller = candidate.pointSizeF() - PointSizeStep;
        if (!canShrink || smaller < MinPointSize) {
            // Past the smallest font: the last line that fits ends the text.
            QStringList shown = lines.mid(0, maxLines);
            // wrap() keeps the blanks, so the lines before the last add up to an offset in the
            // text. With two lines allowed and a first line of 20 characters, the rest starts at
            // character 20.
            const QString rest = text().mid(QStringList(shown.mid(0, maxLines - 1)).join(QString()).size());
            shown.last() = QFontMetrics(candidate).elidedText(rest, Qt::ElideRight, width);
            return {candidate, shown};
        }
        candidate.setPointSizeF(smaller);
    }
}

int StatusLabel::linesThatFit(const QFont &font) const
{
    // At least one line even in a place lower than that, as fitText() writes to the last line
    // shown.
    return qMax(1, contentsRect().height() / QFontMetrics(font).lineSpacing());
}

QStringList StatusLabel::wrap(const QString &text, const QFont &font, int width)
{
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return lines;
}
