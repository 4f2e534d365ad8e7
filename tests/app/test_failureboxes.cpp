#include "gui/boxes/criticalmsgbox.h"
#include "gui/boxes/qumsgbox.h"
#include "gui/boxes/transfererrornotifier.h"
#include "msgboxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

// Confirms every error box as soon as it is up and remembers the most boxes
// that were open at the same time.
class BoxWatcher : public QObject
{
public:
    BoxWatcher()
    {
        connect(&timer, &QTimer::timeout, this, [this] { look(); });
        timer.start(1);
    }

    int mostOpen = 0;
    QStringList texts;

private:
    void look()
    {
        int open = 0;
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows)
            open += qobject_cast<QMessageBox *>(window) && window->isVisible() ? 1 : 0;
        mostOpen = qMax(mostOpen, open);
        auto *box = qobject_cast<CriticalMsgBox *>(QApplication::activeModalWidget());
        if (box && box->isVisible() && !box->property("answered").toBool()) {
            box->setProperty("answered", true);
            texts << box->text();
            box->buttons().constFirst()->click();
        }
    }

    QTimer timer;
};

// How many failures one box stands for.
int failuresIn(const QString &text)
{
    const QRegularExpressionMatch many
        = QRegularExpression(QStringLiteral("^(\\d+) transfers failed:")).match(text);
    return many.hasMatch() ? many.captured(1).toInt() : 1;
}

} // namespace

class TestFailureBoxes final : public QObject
{
    Q_OBJECT

private slots:
    void constants()
    {
        QCOMPARE(TransferErrorNotifier::BoxGapMs, 1500);
        QCOMPARE(TransferErrorNotifier::MaxListedFailures, 20);
    }

    // An unattended run of failing devices: reports keep coming from the
    // worker's side while boxes are open. At most one box is ever open, and
    // together the boxes account for every failure.
    void manyFailuresOneBoxAtATime()
    {
        const int failures = 2000;
        TransferErrorNotifier notifier;
        notifier.setBoxGap(0);
        BoxWatcher watcher;
        std::unique_ptr<QThread> devices(QThread::create([&notifier] {
            for (int i = 0; i < failures; ++i) {
                QMetaObject::invokeMethod(&notifier, "showFailure", Qt::QueuedConnection,
                                          Q_ARG(QString, QStringLiteral("127.0.6.%1 failed").arg(i)));
                // Paced by the window's event loop, whatever box runs it: each
                // report arrives while the boxes of the earlier ones come and go.
                QMetaObject::invokeMethod(
                    &notifier, [] {}, Qt::BlockingQueuedConnection);
            }
        }));
        devices->start();
        QTRY_VERIFY_WITH_TIMEOUT(devices->isFinished(), 60000);

        int shown = 0;
        QTRY_VERIFY_WITH_TIMEOUT((shown = 0,
                                  [&] {
                                      for (const QString &text : watcher.texts)
                                          shown += failuresIn(text);
                                      return shown == failures;
                                  }()),
                                 30000);
        QCOMPARE(watcher.mostOpen, 1);
        QVERIFY(watcher.texts.size() >= 2);
        QCOMPARE(watcher.texts.constFirst(), QStringLiteral("127.0.6.0 failed"));
        for (const QString &text : watcher.texts)
            QVERIFY(text.count(QLatin1Char('\n')) <= TransferErrorNotifier::MaxListedFailures + 1);
        QVERIFY(!QApplication::activeModalWidget());
    }

    // A failure that comes while the operator answers the Break question is
    // not shown inside it, but after it.
    void waitsForAnotherDialog()
    {
        TransferErrorNotifier notifier;
        MsgBoxAnswerer answerer;
        bool nestedBox = false;
        answerer.handleNext([&](QMessageBox *question) {
            notifier.showFailure(QStringLiteral("127.0.6.1 failed"));
            for (int i = 0; i < 20; ++i)
                QCoreApplication::processEvents();
            nestedBox = QApplication::activeModalWidget() != question;
            question->buttons().constLast()->click();
        });
        answerer.answerNext(QStringLiteral("Confirm"));
        QuMsgBox question(nullptr, QStringLiteral("Do you want to interrupt transmission?"));
        QVERIFY(!question.confirmed());
        QTRY_VERIFY(answerer.allAnswered());
        QVERIFY(!nestedBox);
        QCOMPARE(answerer.shownTexts(),
                 (QStringList {QStringLiteral("Do you want to interrupt transmission?"),
                               QStringLiteral("127.0.6.1 failed")}));
    }

    // After a box is closed the window takes input for a while, even with
    // failures waiting: Break can be reached. What waits is shown together.
    void gapBetweenBoxes()
    {
        TransferErrorNotifier notifier;
        notifier.setBoxGap(60 * 60 * 1000);
        MsgBoxAnswerer answerer;
        answerer.handleNext([&](QMessageBox *box) {
            for (int i = 2; i <= 25; ++i)
                notifier.showFailure(QStringLiteral("127.0.6.%1 failed").arg(i));
            box->buttons().constFirst()->click();
        });
        notifier.showFailure(QStringLiteral("127.0.6.1 failed"));
        QTRY_VERIFY(answerer.allAnswered());
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        QVERIFY(!QApplication::activeModalWidget());

        // A new report does not cut the gap short either.
        notifier.showFailure(QStringLiteral("127.0.6.26 failed"));
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        QVERIFY(!QApplication::activeModalWidget());

        answerer.answerNext(QStringLiteral("Confirm"));
        notifier.setBoxGap(0);
        QTRY_VERIFY(answerer.allAnswered());
        QStringList expected = {QStringLiteral("25 transfers failed:")};
        for (int i = 2; i <= 21; ++i)
            expected << QStringLiteral("127.0.6.%1 failed").arg(i);
        expected << QStringLiteral("... and 5 more; the fail table lists every address.");
        QCOMPARE(answerer.lastText(), expected.join(QLatin1Char('\n')));
    }
};

QTEST_MAIN(TestFailureBoxes)
#include "test_failureboxes.moc"
