#pragma once

#include <QLabel>

// A one-line label that never widens its row: a text longer than the label is
// shown shortened in the middle ("Starting tr…：127.0.0.4"), so its start and
// its end stay readable, and whole in the tool tip. The text itself, and what
// assistive technology reads, stay complete. GUI thread.
class ElidedLabel final : public QLabel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ElidedLabel)

public:
    explicit ElidedLabel(QWidget *parent = nullptr);

    // The text as drawn now: the whole text when it fits.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateToolTip();
};
