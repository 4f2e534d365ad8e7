#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <functional>

class QMessageBox;

// Answers the modal message boxes a flow opens, in order, so that a test never
// hangs on one. Schedule the answers before the flow starts, run it, then wait
// with QTRY_VERIFY(answerer.allAnswered()) and check shownTexts().
class MsgBoxAnswerer : public QObject
{
    Q_OBJECT

public:
    explicit MsgBoxAnswerer(QObject *parent = nullptr);

    // Clicks the button with this caption in the next box.
    void answerNext(const QString &buttonText);
    // Presses a key (Esc, Enter) in the next box.
    void pressKeyInNext(int key);
    // Asks the next box to close, as the window's close button does.
    void closeNext();
    // Any other handling of the next box.
    void handleNext(const std::function<void(QMessageBox *)> &handler);

    bool allAnswered() const { return pending.isEmpty(); }
    QStringList shownTexts() const { return texts; }
    QString lastText() const { return texts.isEmpty() ? QString() : texts.last(); }

private:
    void poll();

    QList<std::function<void(QMessageBox *)>> pending;
    QStringList texts;
    QPointer<QMessageBox> lastHandled;
    QTimer timer;
};
