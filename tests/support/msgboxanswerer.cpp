#include "msgboxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

MsgBoxAnswerer::MsgBoxAnswerer(QObject *parent)
    : QObject(parent)
{
    // Polled rather than fired once: the box may open on a later turn of the
    // event loop than the one the answer was scheduled on.
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &MsgBoxAnswerer::poll);
}

void MsgBoxAnswerer::answerNext(const QString &buttonText)
{
    handleNext([buttonText](QMessageBox *box) {
        const QList<QAbstractButton *> buttons = box->buttons();
        for (QAbstractButton *button : buttons) {
            if (button->text() == buttonText) {
                button->click();
                return;
            }
        }
        QFAIL(qPrintable(QStringLiteral("no button \"%1\" in the message box").arg(buttonText)));
    });
}

void MsgBoxAnswerer::pressKeyInNext(int key)
{
    handleNext([key](QMessageBox *box) { QTest::keyClick(box, Qt::Key(key)); });
}

void MsgBoxAnswerer::closeNext()
{
    handleNext([](QMessageBox *box) { box->close(); });
}

void MsgBoxAnswerer::handleNext(const std::function<void(QMessageBox *)> &handler)
{
    pending.append(handler);
    if (!timer.isActive())
        QTimer::singleShot(0, &timer, qOverload<>(&QTimer::start));
}

void MsgBoxAnswerer::poll()
{
    if (pending.isEmpty()) {
        timer.stop();
        return;
    }
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    // A box that ignored its answer is still open:
    // the answer was given, and the next one waits for the next box.
    if (!box || box == lastHandled || !box->isVisible())
        return;
    lastHandled = box;
    texts.append(box->text());
    const auto handler = pending.takeFirst();
    handler(box);
}
