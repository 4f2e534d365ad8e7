#include "core/run/jobstate.h"
#include "gui/statuslabel.h"
#include "gui/export/exportdlg.h"
#include "gui/mainwindow.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSettings>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Columns where the two pictures differ: the ink of what only one shows.
QPair<int, int> differingColumns(const QImage &a, const QImage &b)
{
    int first = a.width();
    int last = -1;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                first = qMin(first, x);
                last = qMax(last, x);
            }
        }
    }
    return {first, last};
}

QImage picture(QProgressBar *bar)
{
    return bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

// What an operator meets on the whole window with mouse, keyboard and a
// screen reader, beyond each zone's own layout.
class TestWindowUse final : public QObject
{
    Q_OBJECT

    QTemporaryDir settingsDir;

    template<typename T>
    static T *child(QWidget &parent, const char *name)
    {
        T *found = parent.findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no control %s", name);
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(settingsDir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settingsDir.path());
    }

    void init() { JobState::instance()->reset(); }

    // The status line shows its whole text, however long the failure reason
    // (its detail has at most 120 characters), in as many lines as its row
    // holds; nothing else on the panel moves, and the whole text is its tool
    // tip and what a screen reader reads as its description.
    void statusTextIsWholeAndMovesNothing_data()
    {
        QTest::addColumn<QString>("text");
        // Whether the text keeps the label's own font; long ones may take a smaller one.
        QTest::addColumn<bool>("inItsOwnFont");
        QTest::newRow("summary") << QStringLiteral("1 failure 3 successful") << true;
        QTest::newRow("starting") << QStringLiteral("Starting transmission\uFF1A127.0.0.4") << true;
        QTest::newRow("failure with a reason")
            << QStringLiteral("Transmission failure\uFF1A127.0.0.3 \u2014 login refused: the device refused the login")
            << true;
        QTest::newRow("failure with the longest detail")
            << (QStringLiteral("Transmission failure\uFF1A255.255.255.254 \u2014 device error: ")
                + QStringLiteral("\"ERR flash sector 12 write verify mismatch at 0x0003F000, retry later\" ")
                      .repeated(2)
                      .left(120))
            << false;
        QTest::newRow("one long word") << QStringLiteral("10.0.255.255").repeated(12) << false;
    }
    void statusTextIsWholeAndMovesNothing()
    {
        QFETCH(QString, text);
        QFETCH(bool, inItsOwnFont);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *panel = child<QWidget>(window, "UpgradeWid");
        auto *status = qobject_cast<StatusLabel *>(child<QLabel>(*panel, "stateLab"));
        QVERIFY(status);
        const QList<QWidget *> controls = panel->findChildren<QWidget *>();
        QList<QRect> before;
        for (QWidget *control : controls)
            before.append(control->geometry());

        JobState::instance()->setStatusText(text);
        QTRY_COMPARE(status->text(), text);
        for (int i = 0; i < controls.size(); ++i)
            QCOMPARE(controls.at(i)->geometry(), before.at(i));
        QCOMPARE(status->shownLines().join(QString()), text);
        if (inItsOwnFont)
            QCOMPARE(status->shownFont(), status->font());
        QVERIFY(status->shownFont().pointSizeF() >= StatusLabel::MinPointSize);
        const QFontMetrics metrics(status->shownFont());
        QVERIFY(status->shownLines().size() * metrics.lineSpacing() <= status->contentsRect().height());
        for (const QString &line : status->shownLines())
            QVERIFY2(metrics.horizontalAdvance(line.trimmed()) <= status->contentsRect().width(), qPrintable(line));
        QCOMPARE(status->toolTip(), text);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(status);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Description), text);
    }

    // The status line has the width of the column above it, beside a button
    // as wide as the others.
    void statusLineTakesTheFreeWidthOfItsRow()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *panel = child<QWidget>(window, "UpgradeWid");
        const QRect status = child<QLabel>(*panel, "stateLab")->geometry();
        const QRect bar = child<QProgressBar>(*panel, "progressBar")->geometry();
        QCOMPARE(status.right(), bar.right());
        QCOMPARE(child<QAbstractButton>(*panel, "exportBtn")->geometry().width(),
                 child<QAbstractButton>(*panel, "updateBtn")->geometry().width());
    }

    // A text past what even the smallest font holds keeps as much as fits,
    // and the rest in its tool tip.
    void statusTooLongForAnyFontEndsShort()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *status = qobject_cast<StatusLabel *>(child<QLabel>(*child<QWidget>(window, "UpgradeWid"), "stateLab"));
        QVERIFY(status);
        const QString text = QStringLiteral("device error ").repeated(100);
        status->showText(text);
        QCOMPARE(status->shownFont().pointSizeF(), StatusLabel::MinPointSize);
        const QString shown = status->shownLines().join(QString());
        QVERIFY(shown.endsWith(QChar(0x2026)));
        QVERIFY(text.startsWith(shown.chopped(1)));
        QCOMPARE(status->toolTip(), text);
    }

    // The percentage stands right-aligned and whole, inside the frame, in the
    // Fusion style and in the Windows style, over the chunk and beside it.
    void progressTextIsWhole_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<int>("value");
        for (const QString &style : {QStringLiteral("Fusion"), QStringLiteral("Windows")}) {
            for (int value : {0, 21, 58, 100})
                QTest::addRow("%s %d%%", qPrintable(style), value) << style << value;
        }
    }
    void progressTextIsWhole()
    {
        QFETCH(QString, style);
        QFETCH(int, value);
        QVERIFY(QStyleFactory::keys().contains(style));
        // Outlives the window that uses it.
        QScopedPointer<QStyle> theStyle(QStyleFactory::create(style));
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *panel = child<QWidget>(window, "UpgradeWid");
        for (const char *name : {"progressBar", "progressBar_2"}) {
            auto *bar = child<QProgressBar>(*panel, name);
            bar->setStyle(theStyle.data());
            bar->setValue(value);
            QCOMPARE(bar->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft); // the sheet aligns it
            const QImage withText = picture(bar);
            bar->setTextVisible(false);
            const QImage withoutText = picture(bar);
            bar->setTextVisible(true);

            const QPair<int, int> ink = differingColumns(withText, withoutText);
            const int textWidth = bar->fontMetrics().horizontalAdvance(QStringLiteral("%1%").arg(value));
            QVERIFY2(ink.second - ink.first + 1 >= textWidth * 85 / 100,
                     qPrintable(QStringLiteral("%1: ink %2..%3 for a text %4 wide")
                                    .arg(QLatin1String(name))
                                    .arg(ink.first)
                                    .arg(ink.second)
                                    .arg(textWidth)));
            QVERIFY2(ink.first > bar->width() / 2, "the text stands at the right");
            QVERIFY2(ink.second < bar->width() - 2, "the text stays clear of the frame");
        }
    }

    // Tab leaves a table as in any form, also once the table has rows.
    void tabLeavesEveryTable()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        JobState *job = JobState::instance();
        const QStringList list
            = {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.3")};
        job->setIpList(list);
        for (const QString &address : list) {
            job->recordDevice(address, true, QStringLiteral("2024-01-01 10:00:00"),
                              QStringLiteral("Successful"));
            job->recordDevice(address, false, QStringLiteral("2024-01-01 10:00:00"),
                              QStringLiteral("Failure"));
        }
        const QList<QTableWidget *> tables = window.findChildren<QTableWidget *>();
        QCOMPARE(tables.size(), 3);
        for (QTableWidget *table : tables) {
            QTRY_COMPARE(table->rowCount(), 3);
            table->setFocus();
            table->setCurrentCell(0, 0);
            QVERIFY(table->hasFocus());
            QTest::keyClick(table, Qt::Key_Tab);
            QVERIFY2(!table->hasFocus(), qPrintable(table->horizontalHeaderItem(0)->text()));
        }
    }

    // A screen reader names every control (by its text, its label or its own
    // name) and knows what kind of control it is.
    void everyControlHasAnAccessibleName()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *dialog = window.findChild<ExportDlg *>();
        QVERIFY(dialog);
        for (QWidget *top : {static_cast<QWidget *>(&window), static_cast<QWidget *>(dialog)}) {
            QList<QWidget *> controls;
            for (QWidget *widget : top->findChildren<QWidget *>()) {
                // The program's controls, not the parts Qt builds inside them.
                if (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_")))
                    continue;
                if (qobject_cast<QLineEdit *>(widget) || qobject_cast<QComboBox *>(widget)
                    || qobject_cast<QProgressBar *>(widget) || qobject_cast<QAbstractButton *>(widget)
                    || qobject_cast<QTableWidget *>(widget))
                    controls.append(widget);
            }
            QVERIFY(controls.size() > 5);
            for (QWidget *control : controls) {
                QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control);
                QVERIFY(accessible);
                // A control built inside a disabled container must not be
                // exposed as a plain, nameless client area.
                QVERIFY2(accessible->role() != QAccessible::Client, qPrintable(control->objectName()));
                if (qobject_cast<QLineEdit *>(control))
                    QVERIFY2(accessible->textInterface(), qPrintable(control->objectName()));
                QVERIFY2(!accessible->text(QAccessible::Name).trimmed().isEmpty(),
                         qPrintable(control->objectName() + QLatin1Char(' ')
                                    + QLatin1String(control->metaObject()->className())));
            }
        }
    }
};

QTEST_MAIN(TestWindowUse)
#include "test_windowuse.moc"
