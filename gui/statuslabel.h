#pragma once

#include <QFont>
#include <QLabel>
#include <QStringList>

// The status line of the upgrade panel. It shows its whole text: wrapped at
// word boundaries over as many lines as its place holds, and in a smaller font
// when its own needs more lines than that, down to MinPointSize; only a text
// too long even then loses the end of its last line. The whole text is also its
// tool tip and its accessible description. Its place is its minimum size: its
// size hints ask for nothing more, so no text ever moves another control. GUI thread.
class StatusLabel final : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StatusLabel)

public:
    static constexpr qreal MinPointSize = 7;

    explicit StatusLabel(QWidget *parent = nullptr);

    // Sets the text; the tool tip and the accessible description follow it.
    void showText(const QString &text);

    // The lines as drawn now, each with the blanks it was broken after: joined,
    // they give back the text whenever it is shown whole.
    QStringList shownLines() const;
    QFont shownFont() const;

    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSizeHint() const override { return minimumSize(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Fit
    {
        QFont font;
        QStringList lines;
    };

    void relayout();
    Fit fitText() const;
    // The text broken into lines of `width`.
    static QStringList wrap(const QString &text, const QFont &font, int width);
    int linesThatFit(const QFont &font) const;

    QString laidOutText;
    Fit fit;
};
