#include "gui/boxes/criticalmsgbox.h"
#include "gui/boxes/infomsgbox.h"
#include "gui/boxes/qumsgbox.h"
#include "msgboxanswerer.h"

#include <QPushButton>
#include <QtTest>

class TestMsgBoxes final : public QObject
{
    Q_OBJECT

private slots:
    void questionLayout()
    {
        MsgBoxAnswerer answerer;
        QMessageBox *seen = nullptr;
        QAbstractButton *escape = nullptr;
        QAbstractButton *cancel = nullptr;
        answerer.handleNext([&](QMessageBox *box) {
            seen = box;
            const QList<QAbstractButton *> buttons = box->buttons();
            QCOMPARE(buttons.size(), 2);
            QCOMPARE(buttons.at(0)->text(), QStringLiteral("Confirm"));
            QCOMPARE(buttons.at(1)->text(), QStringLiteral("Cancel"));
            QCOMPARE(buttons.at(0)->size(), QSize(60, 25));
            QCOMPARE(buttons.at(1)->size(), QSize(60, 25));
            QCOMPARE(box->defaultButton(), buttons.at(0));
            // Checked once the box is answered: a failed check here would leave it open.
            escape = box->escapeButton();
            cancel = buttons.at(1);
            QCOMPARE(box->icon(), QMessageBox::Question);
            QCOMPARE(box->styleSheet(),
                     QStringLiteral("QPushButton:hover{background-color:rgb(91, 237, 238);}"));
            QCOMPARE(QApplication::focusWidget(), buttons.at(0));
            buttons.at(0)->click();
        });
        QuMsgBox box(nullptr, QStringLiteral("Break?"));
        QVERIFY(box.confirmed());
        QVERIFY(seen);
        QVERIFY(cancel);
        QCOMPARE(escape, cancel);
        QCOMPARE(answerer.lastText(), QStringLiteral("Break?"));
    }

    void questionAnswers_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("confirm") << "Confirm" << true;
        QTest::newRow("cancel") << "Cancel" << false;
    }
    void questionAnswers()
    {
        QFETCH(QString, button);
        QFETCH(bool, confirmed);
        MsgBoxAnswerer answerer;
        answerer.answerNext(button);
        QuMsgBox box(nullptr, QStringLiteral("q"));
        QCOMPARE(box.confirmed(), confirmed);
        QVERIFY(answerer.allAnswered());
    }

    void questionKeys_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("answer");
        QTest::newRow("esc cancels") << QStringLiteral("esc") << QStringLiteral("Cancel");
        QTest::newRow("close button cancels") << QStringLiteral("close") << QStringLiteral("Cancel");
        QTest::newRow("enter confirms") << QStringLiteral("enter") << QStringLiteral("Confirm");
    }
    // Esc and the close button answer "Cancel", never "Confirm"; Enter takes
    // the focused "Confirm".
    void questionKeys()
    {
        QFETCH(QString, how);
        QFETCH(QString, answer);
        MsgBoxAnswerer answerer;
        answerer.handleNext([&](QMessageBox *box) {
            if (how == QLatin1String("esc"))
                QTest::keyClick(box, Qt::Key_Escape);
            else if (how == QLatin1String("enter"))
                QTest::keyClick(box, Qt::Key_Return);
            else
                box->close();
            // A box the key left open would hang the test: it is ended with
            // a click on "Confirm", which the checks below then catch.
            if (box->isVisible())
                box->buttons().first()->click();
        });
        QuMsgBox box(nullptr, QStringLiteral("q"));
        QCOMPARE(box.confirmed(), answer == QLatin1String("Confirm"));
        QVERIFY(answerer.allAnswered());
        QVERIFY(box.clickedButton());
        QCOMPARE(box.clickedButton()->text(), answer);
    }

    void noticeBoxesEndAsConfirm_data()
    {
        QTest::addColumn<bool>("critical");
        QTest::addColumn<QString>("how");
        for (const char *how : {"click", "enter", "esc", "close"}) {
            QTest::addRow("info %s", how) << false << how;
            QTest::addRow("critical %s", how) << true << how;
        }
    }
    void noticeBoxesEndAsConfirm()
    {
        QFETCH(bool, critical);
        QFETCH(QString, how);
        MsgBoxAnswerer answerer;
        QAbstractButton *clicked = nullptr;
        QAbstractButton *confirm = nullptr;
        answerer.handleNext([&](QMessageBox *box) {
            QCOMPARE(box->icon(), critical ? QMessageBox::Critical : QMessageBox::Information);
            QCOMPARE(box->buttons().size(), 1);
            confirm = box->buttons().first();
            QCOMPARE(confirm->text(), QStringLiteral("Confirm"));
            QVERIFY(confirm->minimumWidth() >= 75 && confirm->minimumHeight() >= 29);
            QCOMPARE(box->defaultButton(), confirm);
            QCOMPARE(box->styleSheet(),
                     QStringLiteral("QPushButton:hover{background-color:rgb(91, 237, 238);}"));
            connect(box, &QMessageBox::buttonClicked, box, [&](QAbstractButton *b) { clicked = b; });
            if (how == QLatin1String("click"))
                confirm->click();
            else if (how == QLatin1String("enter"))
                QTest::keyClick(box, Qt::Key_Return);
            else if (how == QLatin1String("esc"))
                QTest::keyClick(box, Qt::Key_Escape);
            else
                box->close();
        });
        const QString text = QStringLiteral("\nExport successful!!\n");
        if (critical)
            CriticalMsgBox(nullptr, text);
        else
            InfoMsgBox(nullptr, text);
        QVERIFY(answerer.allAnswered());
        QVERIFY(confirm);
        if (how != QLatin1String("close"))
            QCOMPARE(clicked, confirm);
        // Leading and trailing line breaks reach the box unchanged.
        QCOMPARE(answerer.lastText(), text);
    }

    // A box looks the same whoever shows it: a zone with its own font, or
    // nobody at all (the TCP transfer's failures).
    void everyBoxHasOneFont()
    {
        QWidget zone;
        zone.setFont(QFont(QStringLiteral("Arial"), 14));
        QList<QFont> fonts;
        MsgBoxAnswerer answerer;
        for (int i = 0; i < 6; ++i) {
            answerer.handleNext([&](QMessageBox *box) {
                fonts.append(box->font());
                box->buttons().first()->click();
            });
        }
        for (QWidget *parent : {&zone, static_cast<QWidget *>(nullptr)}) {
            InfoMsgBox(parent, QStringLiteral("info"));
            CriticalMsgBox(parent, QStringLiteral("critical"));
            QuMsgBox(parent, QStringLiteral("question")).confirmed();
        }
        QVERIFY(answerer.allAnswered());
        QCOMPARE(fonts.size(), 6);
        for (const QFont &font : fonts) {
            QCOMPARE(font.family(), QStringLiteral("微软雅黑"));
            QCOMPARE(font.pointSize(), 11);
        }
    }
};

QTEST_MAIN(TestMsgBoxes)
#include "test_msgboxes.moc"
