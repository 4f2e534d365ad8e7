/*
 * Checks the assembled main window from outside: its fixed properties, its layout, the zones
 * placed in it and the source of its icon. Each test builds windows of its own and finds the parts
 * by object name or type, so renaming an object in the form breaks these tests. The job record is
 * shared by the process, and the test that reads it resets it first.
 */
#include "core/run/jobstate.h"
#include "gui/mainwindow.h"
#include "gui/tables/errstabwid.h"
#include "gui/tables/ipstabwid.h"
#include "gui/tables/okstabwid.h"
#include "gui/targets/devselectwid.h"
#include "gui/targets/ipswid.h"
#include "testdirs.h"
#include "trustedkey.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QImage>
#include <QMenuBar>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>

class TestMainWindow final : public QObject
{
    Q_OBJECT

    // The device zone reads its default login from settings of its own here.
    QTemporaryDir settingsDir;

private slots:
    // Runs once before the tests, so the paths are redirected before the first window reads its
    // settings. Both scopes are moved, because QSettings falls back to the system scope for a key
    // that the user scope lacks.
    void initTestCase()
    {
        QVERIFY(settingsDir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settingsDir.path());
    }

    void windowProperties()
    {
        MainWindow window;
        QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
        // A build that trusts the development key says so.
        QCOMPARE(window.windowTitle(), QStringLiteral("PDU Pellmore V1.8--Signature") + TrustedKey::mark());
        // Size, minimum and maximum are the same, which is what keeps the window fixed;
        // cannotBeResized() tries it on a shown window.
        QCOMPARE(window.size(), QSize(1200, 700));
        QCOMPARE(window.minimumSize(), QSize(1200, 700));
        QCOMPARE(window.maximumSize(), QSize(1200, 700));
        QCOMPARE(window.font().family(), QStringLiteral("微软雅黑"));
        QCOMPARE(window.font().pointSize(), 11);
        QCOMPARE(window.whatsThis(), QStringLiteral("我们不一样"));
    }

    void layoutAndPlaceholders()
    {
        MainWindow window;
        // These are the object names; the visible titles are in the second list, paired by index.
        const QStringList titles
            = {QStringLiteral("ipWid"), QStringLiteral("group"), QStringLiteral("upWid")};
        const QStringList expected
            = {QStringLiteral("IP Generation Zone"), QStringLiteral("IP List Show Zone"),
               QStringLiteral("Upgrade Operation Zone")};
        for (int i = 0; i < titles.size(); ++i) {
            auto *box = window.findChild<QGroupBox *>(titles.at(i));
            QVERIFY2(box, qPrintable(titles.at(i)));
            QCOMPARE(box->title(), expected.at(i));
        }
        auto *dev = window.findChild<QWidget *>(QStringLiteral("devWid"));
        QVERIFY(dev);
        QCOMPARE(dev->minimumSize(), QSize(550, 100));
        QCOMPARE(dev->maximumSize(), QSize(550, 100));
        for (const char *name : {"ipsTabWid", "oksTabWid", "errsTabWid"})
            QVERIFY2(window.findChild<QWidget *>(QLatin1String(name)), name);

        auto *toolBar = window.findChild<QToolBar *>(QStringLiteral("mainToolBar"));
        QVERIFY(toolBar);
        QCOMPARE(toolBar->windowTitle(), QStringLiteral("PDUPellmore"));
        QCOMPARE(window.toolBarArea(toolBar), Qt::TopToolBarArea);
        QVERIFY(toolBar->actions().isEmpty());
        // Looked up with findChild(), because menuBar() and statusBar() of QMainWindow would
        // create the missing bar and so hide the result.
        QVERIFY(!window.findChild<QMenuBar *>());
        QVERIFY(!window.findChild<QStatusBar *>());

        auto *columns = qobject_cast<QBoxLayout *>(window.centralWidget()->layout());
        QVERIFY(columns);
        QCOMPARE(columns->objectName(), QStringLiteral("horizontalLayout_3"));
        // The first two columns share the free width 2 to 3, so 1000 spare pixels would be split
        // into 400 and 600.
        QCOMPARE(columns->stretch(0), 2);
        QCOMPARE(columns->stretch(1), 3);
    }

    void zonesInTheirPlaceholders()
    {
        // Must come before the window is built, since the device type checked at the end is the
        // one left after construction.
        JobState::instance()->reset();
        MainWindow window;
        const auto placeholder
            = [&](const char *name) { return window.findChild<QWidget *>(QLatin1String(name)); };
        // Zones without a layout of their own sit at the placeholder's corner.
        const QList<QPair<const char *, const char *>> corners
            = {{"ipWid", "IpsWid"}, {"upWid", "UpgradeWid"}, {"devWid", "DevSelectWid"}};
        for (const auto &zone : corners) {
            // Only direct children count: a zone nested deeper would have its position measured
            // from another parent. The name finds the widget and the class name below confirms its
            // type.
            const QList<QWidget *> children
                = placeholder(zone.first)
                      ->findChildren<QWidget *>(QLatin1String(zone.second), Qt::FindDirectChildrenOnly);
            QCOMPARE(children.size(), 1);
            QCOMPARE(QLatin1String(children.first()->metaObject()->className()), QLatin1String(zone.second));
            QCOMPARE(children.first()->pos(), QPoint(0, 0));
            QVERIFY(!placeholder(zone.first)->layout());
        }
        // Each table fills its placeholder through a layout.
        const QList<QPair<const char *, const char *>> tables
            = {{"ipsTabWid", "IpsTabWid"}, {"oksTabWid", "OksTabWid"}, {"errsTabWid", "ErrsTabWid"}};
        for (const auto &zone : tables) {
            // The empty name matches any object name, so the search goes by the common table type;
            // the class name then tells which of the three tables it is.
            const QList<ComTableWid *> children
                = placeholder(zone.first)->findChildren<ComTableWid *>(QString(), Qt::FindDirectChildrenOnly);
            QCOMPARE(children.size(), 1);
            QCOMPARE(QLatin1String(children.first()->metaObject()->className()), QLatin1String(zone.second));
            auto *layout = qobject_cast<QGridLayout *>(placeholder(zone.first)->layout());
            QVERIFY(layout);
            // indexOf() gives -1 for a widget that is a child of the placeholder but was not added
            // to its layout.
            QVERIFY(layout->indexOf(children.first()) >= 0);
        }
        // Built last, the device zone leaves a fresh record on "UPGRADE SAFELY".
        QCOMPARE(JobState::instance()->devType(), 1);
        QCOMPARE(
            placeholder("devWid")->findChild<QComboBox *>(QStringLiteral("ChooseTypeBox"))->currentText(),
            QStringLiteral("UPGRADE SAFELY"));
    }

    void cannotBeResized()
    {
        MainWindow window;
        window.show();
        // The resize is tried only once the window is on screen. The request for 1500 by 900 is
        // then clamped to the maximum size.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.resize(1500, 900);
        QCOMPARE(window.size(), QSize(1200, 700));
    }

    // The working directory's images/logo.jpg first, as ever; from any other
    // folder the copy compiled into the program.
    void iconFromWorkingDirectoryThenBuiltIn()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The working directory belongs to the whole process, so it is remembered here and
        // restored at the end.
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        // Read through the source folder, because the working directory is now an empty temporary
        // one. For the same reason the first window has to use the built-in copy.
        const QImage source(TestDirs::sourceDir() + QStringLiteral("/images/logo.jpg"));
        QVERIFY(!source.isNull());
        {
            MainWindow window;
            QCOMPARE(MainWindow::iconPath(), QStringLiteral(":/pellmore/logo.jpg"));
            QCOMPARE(window.windowIcon().availableSizes(), QList<QSize> {source.size()});
            const QImage shown = window.windowIcon().pixmap(source.size()).toImage();
            // Both are converted to one format, since images of different formats can hold the
            // same picture in different pixel layouts.
            QCOMPARE(shown.convertToFormat(QImage::Format_RGB32), source.convertToFormat(QImage::Format_RGB32));
        }
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("images")));
        // A small picture of its own for the second window. Only the path and the size are
        // compared there: JPEG is lossy, so the saved pixels need not equal the fill colour.
        QImage logo(32, 32, QImage::Format_RGB32);
        logo.fill(Qt::darkCyan);
        QVERIFY(logo.save(dir.filePath(QStringLiteral("images/logo.jpg")), "JPG"));
        {
            // A new window is needed, built after the file exists and with the temporary folder
            // still the working directory.
            MainWindow window;
            QCOMPARE(MainWindow::iconPath(), QStringLiteral("images/logo.jpg"));
            QCOMPARE(window.windowIcon().availableSizes(), QList<QSize> {QSize(32, 32)});
        }
        QDir::setCurrent(previous);
    }
};

// Widgets need a QApplication, which this macro creates before the tests run.
QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
