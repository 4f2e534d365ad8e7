/*
 * Opens the program's question and notice boxes for real and checks their captions, button sizes,
 * icon, font and answers. An open box holds up its caller until it is closed, so a test that shows
 * one first queues the answer on a MsgBoxAnswerer, either as a caption to click or as a handler
 * that gets the box. The handler notes what it sees in locals of the test and ends the box; checks
 * after the call read those locals. Only buttonsFitTheirCaptions() works without a box, on a bare
 * button.
 */
#include "gui/boxes/criticalmsgbox.h"
#include "gui/boxes/infomsgbox.h"
#include "gui/boxes/msgboxstyle.h"
#include "gui/boxes/qumsgbox.h"
#include "msgboxanswerer.h"

#include <QPushButton>
#include <QTranslator>
#include <QtTest>

namespace {

// Stands for a translation whose captions are longer than the English ones.
class LongCaptions final : public QTranslator
{
public:
    // A null string means "no translation": Qt then falls back to the source text, so captions
    // outside this context, or not listed here, stay English.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "QuMsgBox") != 0)
            return QString();
        if (qstrcmp(sourceText, "Confirm") == 0)
            return QStringLiteral("Unterbrechung bestätigen");
        if (qstrcmp(sourceText, "Cancel") == 0)
            return QStringLiteral("Weiterlaufen lassen");
        return QString();
    }
    // A QTranslator without a loaded file counts as empty, and installTranslator() returns false
    // for an empty one, which would fail the test that installs this.
    bool isEmpty() const override { return false; }
};

// The caption, drawn in the button's font, fits inside its margins and frame.
bool holdsItsCaption(const QAbstractButton *button)
{
    const QFontMetrics metrics(button->font());
    // The padding is added once per direction, so it covers both sides together: a caption 70
    // pixels wide with a padding of 12 needs a button at least 82 wide.
    const int padding = MsgBoxStyle::captionPadding(qobject_cast<const QPushButton *>(button));
    return button->width() >= metrics.horizontalAdvance(button->text()) + padding
           && button->height() >= metrics.height() + padding;
}

} // namespace

// QtTest runs each private slot as a test, except that a slot ending in _data fills the table for
// the test of the same name, which then runs once per row.
class TestMsgBoxes final : public QObject
{
    Q_OBJECT

private slots:
    void questionLayout()
    {
        MsgBoxAnswerer answerer;
        QMessageBox *seen = nullptr;
        QList<QSize> buttonSizes;
        QList<bool> fixedAndFitting;
        QAbstractButton *escape = nullptr;
        QAbstractButton *cancel = nullptr;
        answerer.handleNext([&](QMessageBox *box) {
            // Set before the first check, because a failing QCOMPARE returns from the handler;
            // seen then still tells that a box was shown.
            seen = box;
            const QList<QAbstractButton *> buttons = box->buttons();
            QCOMPARE(buttons.size(), 2);
            QCOMPARE(buttons.at(0)->text(), QStringLiteral("Confirm"));
            QCOMPARE(buttons.at(1)->text(), QStringLiteral("Cancel"));
            // Checked once the box is closed: a failed check here would leave it open.
            for (QAbstractButton *button : buttons) {
                buttonSizes << button->size();
                // Fixed: the box's layout neither stretches nor squeezes it.
                fixedAndFitting << (button->minimumSize() == button->maximumSize()
                                    && holdsItsCaption(button));
            }
            QCOMPARE(box->defaultButton(), buttons.at(0));
            escape = box->escapeButton();
            cancel = buttons.at(1);
            QCOMPARE(box->icon(), QMessageBox::Question);
            QCOMPARE(box->styleSheet(),
                     QStringLiteral("QPushButton:hover{background-color:rgb(91, 237, 238);}"));
            QCOMPARE(QApplication::focusWidget(), buttons.at(0));
            buttons.at(0)->click();
        });
        QuMsgBox box(nullptr, QStringLiteral("Break?"));
        // Returns only after the handler has clicked "Confirm", so the locals are filled from here
        // on.
        QVERIFY(box.confirmed());
        QVERIFY(seen);
        // Comparing with a list of two also proves that the handler measured both buttons; the
        // size loop below would pass on an empty list.
        QCOMPARE(fixedAndFitting, (QList<bool> {true, true}));
        for (const QSize &size : qAsConst(buttonSizes)) {
            QVERIFY(size.width() >= QuMsgBox::MinButtonWidth);
            QVERIFY(size.height() >= QuMsgBox::MinButtonHeight);
        }
        // Two null pointers would compare equal in the next check, so cancel must be known to be
        // set first.
        QVERIFY(cancel);
        QCOMPARE(escape, cancel);
        QCOMPARE(answerer.lastText(), QStringLiteral("Break?"));
    }

    // A caption longer than the smallest size, in a larger font (the
    // display's scale) or a longer translation, is shown whole.
    void buttonsFitTheirCaptions_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<qreal>("points");
        QTest::addColumn<QSize>("expected"); // empty: as the caption needs
        QTest::newRow("short caption keeps the smallest size") << "OK" << qreal(6) << QSize(60, 25);
        // The sizes are multiples of the boxes' 11 points: 11 * 1.5 = 16.5 and 11 * 3 = 33.
        QTest::newRow("Confirm at 150 %") << "Confirm" << qreal(16.5) << QSize();
        QTest::newRow("Confirm at 300 %") << "Confirm" << qreal(33) << QSize();
        QTest::newRow("long caption") << "Unterbrechung bestätigen" << qreal(11) << QSize();
    }
    void buttonsFitTheirCaptions()
    {
        QFETCH(QString, caption);
        QFETCH(qreal, points);
        QFETCH(QSize, expected);
        QPushButton button(caption);
        // Only the size differs from the boxes' own font. It has to be set before the fitting
        // call, since the width a caption needs depends on the button's font.
        QFont font = MsgBoxStyle::font();
        font.setPointSizeF(points);
        button.setFont(font);
        MsgBoxStyle::fitButtonToCaption(&button, {QuMsgBox::MinButtonWidth, QuMsgBox::MinButtonHeight});
        // A default QSize is (-1, -1) and so not valid, which sends the rows without a fixed size
        // to the other branch. There the caption must have pushed the width past the minimum.
        if (expected.isValid())
            QCOMPARE(button.size(), expected);
        else
            QVERIFY(button.width() > QuMsgBox::MinButtonWidth);
        QVERIFY(holdsItsCaption(&button));
    }

    // The question's own buttons under a translation with longer captions.
    void questionButtonsFitATranslation()
    {
        LongCaptions translation;
        // Installed before the box is built, so that its captions are looked up through this
        // translator.
        QVERIFY(QCoreApplication::installTranslator(&translation));
        MsgBoxAnswerer answerer;
        QStringList captions;
        QList<bool> fits;
        answerer.handleNext([&](QMessageBox *box) {
            for (QAbstractButton *button : box->buttons()) {
                captions << button->text();
                fits << holdsItsCaption(button);
            }
            box->buttons().first()->click();
        });
        // The temporary box is gone at the end of this statement, before the translator is
        // removed. The result is kept for later because a failing QVERIFY would leave the test at
        // once.
        const bool confirmed = QuMsgBox(nullptr, QStringLiteral("q")).confirmed();
        QCoreApplication::removeTranslator(&translation);
        QVERIFY(confirmed);
        QVERIFY(answerer.allAnswered());
        QCOMPARE(captions, (QStringList {QStringLiteral("Unterbrechung bestätigen"),
                                         QStringLiteral("Weiterlaufen lassen")}));
        QCOMPARE(fits, (QList<bool> {true, true}));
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
        // Names the button by its caption, and has to be queued before confirmed() blocks.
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
        // Guards the text lookup below against a null pointer. The box is a named local here, not
        // a temporary, so that it can still be asked after it has closed.
        QVERIFY(box.clickedButton());
        QCOMPARE(box.clickedButton()->text(), answer);
    }

    void noticeBoxesEndAsConfirm_data()
    {
        QTest::addColumn<bool>("critical");
        QTest::addColumn<QString>("how");
        // Two kinds of box times four ways to end one gives eight rows, such as "info esc". A C
        // string streamed into a QString column is stored as a QString.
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
            // Connected before the box is ended, since the signal comes during the click or key
            // press. With the box as context, the connection ends with it.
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
        // On a close request QMessageBox takes its escape button as the answer without emitting
        // buttonClicked, so clicked stays null in that row.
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
        // Differs from the expected font in both family and size, so a box that took over its
        // parent's font would be noticed.
        zone.setFont(QFont(QStringLiteral("Arial"), 14));
        QList<QFont> fonts;
        MsgBoxAnswerer answerer;
        // One handler for each box shown below: two parents times three kinds. They run only after
        // this loop has ended, so they may capture fonts but not i.
        for (int i = 0; i < 6; ++i) {
            answerer.handleNext([&](QMessageBox *box) {
                fonts.append(box->font());
                box->buttons().first()->click();
            });
        }
        // The cast gives both entries the same type; a bare nullptr would keep the list's element
        // type from being deduced.
        for (QWidget *parent : {&zone, static_cast<QWidget *>(nullptr)}) {
            InfoMsgBox(parent, QStringLiteral("info"));
            CriticalMsgBox(parent, QStringLiteral("critical"));
            // The question needs confirmed() to be shown, while the two notices above show
            // themselves on construction.
            QuMsgBox(parent, QStringLiteral("question")).confirmed();
        }
        QVERIFY(answerer.allAnswered());
        QCOMPARE(fonts.size(), 6);
        for (const QFont &font : fonts) {
            // family() returns the name that was asked for, not the font the system found, so this
            // holds on a machine without that font.
            QCOMPARE(font.family(), QStringLiteral("微软雅黑"));
            QCOMPARE(font.pointSize(), 11);
        }
    }
};

// Creates the QApplication that widgets need. The moc file is included below because the Q_OBJECT
// class is defined in this .cpp file.
QTEST_MAIN(TestMsgBoxes)
#include "test_msgboxes.moc"
