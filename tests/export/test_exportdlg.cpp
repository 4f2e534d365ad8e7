/*
 * Drives ExportDlg through its own controls and checks the message boxes, the progress bar, the
 * job record and the files on disk. An export test fills in path and name through Fixture, queues
 * its answers in MsgBoxAnswerer, clicks the export button and checks the texts of the boxes shown.
 * The answers must be queued before the click, because a refusal opens its box inside it.
 * FileDialog presets take the place of a user at the folder chooser. The presets and JobState are
 * shared by the whole process, so init() clears both before each test.
 */
#include "core/export/excel_savethread.h"
#include "core/run/jobstate.h"
#include "gui/export/exportdlg.h"
#include "gui/filedialog.h"
#include "msgboxanswerer.h"
#include "outcomefiles.h"
#include "workbookreader.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The dialog as the upgrade panel shows it, with handles on its controls.
struct Fixture
{
    // Must stay the first member: the pointers below are initialised from it in the order of
    // declaration.
    ExportDlg dlg;
    // The widgets belong to dlg and live as long as it does. findChild() gives null for an unknown
    // name, so a control renamed in the form has to be renamed here as well.
    QLineEdit *pathEdit = dlg.findChild<QLineEdit *>(QStringLiteral("pathEdit"));
    QLineEdit *fileEdit = dlg.findChild<QLineEdit *>(QStringLiteral("fileEdit"));
    // "pushButton" is the object name of the button labelled "Open"; formLayout() checks that
    // pairing.
    QPushButton *openBtn = dlg.findChild<QPushButton *>(QStringLiteral("pushButton"));
    QPushButton *exportBtn = dlg.findChild<QPushButton *>(QStringLiteral("exportBtn"));
    QPushButton *quitBtn = dlg.findChild<QPushButton *>(QStringLiteral("quitBtn"));
    QProgressBar *progressBar = dlg.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    // Found by type alone, which works because the dialog has the save thread among its child
    // objects.
    Excel_SaveThread *saveThread = dlg.findChild<Excel_SaveThread *>();

    // show() returns at once, unlike exec(), so the test goes on while the dialog is open.
    Fixture() { dlg.show(); }
    // True before an export and after its end. While an export runs the dialog disables both
    // buttons.
    bool idle() const { return exportBtn->isEnabled() && quitBtn->isEnabled() && !saveThread->isSaving(); }
};

} // namespace

class TestExportDlg final : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row. A left-over preset could answer a later chooser,
    // and left-over records would let the "no records" row export something.
    void init()
    {
        FileDialog::clearPresets();
        JobState::instance()->reset();
    }

    void formLayout()
    {
        // Not shown, because a window manager could change the size that is compared with the
        // form's.
        ExportDlg dlg;
        QCOMPARE(dlg.objectName(), QStringLiteral("ExportDlg"));
        QCOMPARE(dlg.size(), QSize(513, 302));
        QCOMPARE(dlg.windowTitle(), QStringLiteral("Export result"));
        // family() gives the name that was asked for, not the font found on the system, so this
        // also holds where the font is not installed.
        QCOMPARE(dlg.font().family(), QStringLiteral("微软雅黑"));
        QCOMPARE(dlg.font().pointSize(), 11);

        // caption is compared for labels and buttons only. Line edits must be empty in any case,
        // and the progress bar has a null caption because no branch reads it.
        struct Control
        {
            const char *name;
            QRect geometry;
            const char *caption;
        };
        const Control controls[] = {
            {"titleLab", {10, 20, 461, 25}, "File export"}, {"label", {10, 70, 171, 25}, "Save path"},
            {"pathEdit", {190, 70, 190, 25}, ""},           {"pushButton", {390, 70, 61, 25}, "Open"},
            {"label_2", {10, 120, 171, 25}, "File name"},   {"fileEdit", {190, 120, 191, 25}, ""},
            {"progressBar", {120, 190, 331, 23}, nullptr},  {"exportBtn", {120, 240, 141, 31}, "Export"},
            {"quitBtn", {320, 240, 81, 31}, "Quit"},
        };
        for (const Control &control : controls) {
            // QWidget is the common base, so one search finds all kinds of control; the casts
            // below choose the check that fits.
            auto *widget = dlg.findChild<QWidget *>(QLatin1String(control.name));
            QVERIFY2(widget, control.name);
            QCOMPARE(widget->geometry(), control.geometry);
            // The file name edit has the dialog's own 11 points; the other controls in the table
            // have 12.
            const int points = qstrcmp(control.name, "fileEdit") == 0 ? 11 : 12;
            QCOMPARE(widget->font().pointSize(), points);
            QCOMPARE(widget->font().family(), QStringLiteral("微软雅黑"));
            QVERIFY(!widget->font().bold() && !widget->font().italic());
            if (auto *label = qobject_cast<QLabel *>(widget))
                QCOMPARE(label->text(), QLatin1String(control.caption));
            else if (auto *button = qobject_cast<QPushButton *>(widget))
                QCOMPARE(button->text(), QLatin1String(control.caption));
            else if (auto *edit = qobject_cast<QLineEdit *>(widget))
                QVERIFY(edit->text().isEmpty());
        }
        QCOMPARE(dlg.findChild<QLabel *>(QStringLiteral("titleLab"))->alignment(), Qt::AlignCenter);
        // Masked to the two flags of interest, so any further alignment flag does not matter.
        QCOMPARE(dlg.findChild<QLabel *>(QStringLiteral("label"))->alignment()
                     & (Qt::AlignRight | Qt::AlignVCenter),
                 Qt::AlignRight | Qt::AlignVCenter);
        auto *bar = dlg.findChild<QProgressBar *>(QStringLiteral("progressBar"));
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QCOMPARE(bar->value(), 0);
    }

    void chooserFillsOnlyThePath()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Fixture f;
        f.fileEdit->setText(QStringLiteral("typed"));
        // The preset has no separator at its end and the dialog adds one: "/tmp/x" becomes
        // "/tmp/x/".
        FileDialog::presetNext(dir.path());
        f.openBtn->click();
        QCOMPARE(f.pathEdit->text(), dir.path() + QLatin1Char('/'));
        QCOMPARE(FileDialog::lastCaption(), QStringLiteral("Path select"));
        // The path edit was still empty at the click, and the chooser was opened at the home
        // directory.
        QCOMPARE(FileDialog::lastDirectory(), QDir::homePath());

        FileDialog::presetNext(dir.path() + QLatin1Char('/')); // already ends with "/"
        f.openBtn->click();
        QCOMPARE(f.pathEdit->text(), dir.path() + QLatin1Char('/'));

        FileDialog::presetNext(QString()); // cancelled
        f.openBtn->click();
        // An empty answer from the chooser must leave the earlier path alone, not clear it.
        QCOMPARE(f.pathEdit->text(), dir.path() + QLatin1Char('/'));
        // Checked after all three choices: none of them touched the typed name.
        QCOMPARE(f.fileEdit->text(), QStringLiteral("typed"));
    }

    // One separator between the folder and the name, however the folder was
    // given, and the success box names the file written.
    void exportJoinsPathAndName_data()
    {
        QTest::addColumn<bool>("useChooser");
        QTest::addColumn<QString>("typedDir"); // appended to the temporary directory
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expectedFile"); // relative to the temporary directory
        // typedDir is not used when the chooser gives the folder.
        QTest::newRow("chosen directory") << true << QString() << "res"
                                          << "res.xlsx";
        QTest::newRow("typed without separator") << false << "/Pellmore runs"
                                                 << "window run"
                                                 << "Pellmore runs/window run.xlsx";
        // Same target as the row before: a missing separator is added, and one that is there is
        // not doubled.
        QTest::newRow("typed with separator") << false << "/Pellmore runs/"
                                              << "window run"
                                              << "Pellmore runs/window run.xlsx";
        // The extension is appended whatever the name ends with, so "res.xlsx" becomes
        // "res.xlsx.xlsx".
        QTest::newRow("name with extension") << false << "/"
                                             << "res.xlsx"
                                             << "res.xlsx.xlsx";
    }
    void exportJoinsPathAndName()
    {
        QFETCH(bool, useChooser);
        QFETCH(QString, typedDir);
        QFETCH(QString, name);
        QFETCH(QString, expectedFile);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString expectedPath = dir.filePath(expectedFile);
        const QFileInfo expected(expectedPath);
        // The folder has to exist before the export, which does not create it;
        // missingFolderIsNamedAsTheReason() covers the other case.
        QVERIFY(QDir().mkpath(expected.absolutePath()));
        const QList<QStringList> rows = OutcomeFiles::recordThreeOutcomes();
        Fixture f;
        if (useChooser) {
            FileDialog::presetNext(dir.path());
            f.openBtn->click();
        } else {
            // dir.path() ends without a separator, so typedDir brings its own: "/Pellmore runs"
            // names a folder inside the temporary one.
            f.pathEdit->setText(dir.path() + typedDir);
        }
        f.fileEdit->setText(name);

        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        f.exportBtn->click();
        // No event loop runs between the click and these checks, so the end of the save cannot
        // have been handled yet, however fast the thread is.
        QVERIFY(!f.exportBtn->isEnabled());
        QVERIFY(!f.quitBtn->isEnabled());
        // The job record keeps the path without the extension; chopped(5) takes off ".xlsx". In
        // the last row "res.xlsx.xlsx" gives "res.xlsx".
        QCOMPARE(JobState::instance()->filePath(), expectedPath.chopped(5));
        QTRY_VERIFY_WITH_TIMEOUT(answerer.allAnswered(), 30000);
        // The box shows the path with the platform's own separators, so the expected path is
        // converted in the same way.
        QCOMPARE(answerer.shownTexts(),
                 QStringList {QStringLiteral("\nExport successful!!\n")
                              + QDir::toNativeSeparators(expectedPath) + QLatin1Char('\n')});
        QCOMPARE(f.progressBar->value(), 100);
        QVERIFY(f.idle());

        // Nothing beside the folder, and only the workbook in it.
        QCOMPARE(OutcomeFiles::entries(dir.path()),
                 QStringList {expectedFile.section(QLatin1Char('/'), 0, 0)});
        // The list above holds the first part of expectedFile, such as "Pellmore runs"; this one
        // holds the workbook's own name. Without a subfolder both look at the same directory.
        QCOMPARE(OutcomeFiles::entries(expected.absolutePath()), QStringList {expected.fileName()});
        const ReadWorkbook book = WorkbookReader::read(expectedPath);
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.sheets, QStringList {QStringLiteral("Sheet1")});
        QCOMPARE(book.texts, rows);
        // Text cells; a successful device's empty reason is no cell.
        for (int r = 0; r < rows.size(); ++r) {
            // Index 4 is the reason, the last of the five columns.
            const QString reasonType = rows.at(r).at(4).isEmpty() ? QStringLiteral("n") : QStringLiteral("s");
            QCOMPARE(book.types.at(r), (QStringList {QStringLiteral("s"), QStringLiteral("s"),
                                                     QStringLiteral("s"), QStringLiteral("s"), reasonType}));
        }
    }

    // Each refused input shows one message and starts nothing.
    void refusedInputs_data()
    {
        QTest::addColumn<QString>("typedPath"); // "%1": the temporary directory
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<bool>("records");
        QTest::addColumn<QString>("message"); // "%1" stands for the target path
        // With both edits empty only the message about the path appears, so the path is checked
        // before the name.
        QTest::newRow("both empty") << ""
                                    << "" << false << true << QStringLiteral("The export path isn't empty！");
        QTest::newRow("name empty") << "%1/"
                                    << "" << false << true
                                    << QStringLiteral("The export file name isn't empty！");
        QTest::newRow("existing target")
            << "%1/"
            << "res" << true << true << QStringLiteral("%1\nFile already exists！!");
        // The separator must be added before the check: "/tmp/x" and "res" joined as they stand
        // would give "/tmp/xres", and the existing file would be overlooked.
        QTest::newRow("existing target, folder without separator")
            << "%1"
            << "res" << true << true << QStringLiteral("%1\nFile already exists！!");
        // Path and name are valid here, so the message can only come from the empty job record.
        QTest::newRow("no records") << "%1/"
                                    << "res" << false << false
                                    << QStringLiteral("\nThere is no result to export!!\n");
        // The name stays in the chosen folder and is a file name a listing shows.
        const QString separator = QStringLiteral("The export file name can't contain \"/\" or \"\\\"！");
        const QString dots = QStringLiteral("The export file name can't be \".\" or \"..\"！");
        const QString control
            = QStringLiteral("The export file name can't contain a line break or control character！");
        // Joined to the folder, this name would lead to a file in the folder's parent.
        QTest::newRow("parent folder") << "%1/"
                                       << "../escaped" << false << true << separator;
        QTest::newRow("sub folder") << "%1/"
                                    << "sub/res" << false << true << separator;
        // The row is not tied to a platform: the backslash is refused even where it is an ordinary
        // character in file names.
        QTest::newRow("backslash") << "%1/"
                                   << "..\\escaped" << false << true << separator;
        QTest::newRow("dot") << "%1/"
                             << "." << false << true << dots;
        QTest::newRow("two dots") << "%1/"
                                  << ".." << false << true << dots;
        QTest::newRow("line break") << "%1/"
                                    << "res\nult" << false << true << control;
        // The character is at the end, where trimming would hide it; the name has to be refused,
        // not shortened.
        QTest::newRow("carriage return") << "%1/"
                                         << "res\r" << false << true << control;
        // The hex escape ends at "[", which is not a hex digit, so the name holds the one
        // character 0x1b followed by "[2J".
        QTest::newRow("escape character") << "%1/"
                                          << "res\x1b[2J" << false << true << control;
        // U+2028 is a separator in Unicode and not a control character, so a test for control
        // characters alone would let it through.
        QTest::newRow("unicode line separator")
            << "%1/" << QStringLiteral("res\u2028") << false << true << control;
    }
    void refusedInputs()
    {
        QFETCH(QString, typedPath);
        QFETCH(QString, name);
        QFETCH(bool, existing);
        QFETCH(bool, records);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString target = dir.filePath(QStringLiteral("res.xlsx"));
        if (existing)
            QVERIFY(OutcomeFiles::writeNewFile(target, "theirs"));
        if (records)
            OutcomeFiles::recordThreeOutcomes();
        Fixture f;
        // The "both empty" row leaves the edit as the dialog made it; arg() would also warn about
        // a text without "%1".
        if (!typedPath.isEmpty())
            f.pathEdit->setText(typedPath.arg(dir.path()));
        f.fileEdit->setText(name);

        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        f.exportBtn->click();
        // No wait is needed: the box is opened and answered before click() returns.
        QVERIFY(answerer.allAnswered());
        // Only the two rows with an existing target have "%1" in their message; the others are
        // compared as they stand.
        QCOMPARE(answerer.shownTexts(), QStringList {message.contains(QLatin1String("%1"))
                                                         ? message.arg(QDir::toNativeSeparators(target))
                                                         : message});
        QVERIFY(f.idle());
        // Still null, so a refusal comes before the target path is stored in the job record.
        QVERIFY(JobState::instance()->filePath().isNull());
        QCOMPARE(f.progressBar->value(), 0);
        QCOMPARE(OutcomeFiles::entries(dir.path()),
                 existing ? QStringList {QStringLiteral("res.xlsx")} : QStringList());
        if (existing)
            QCOMPARE(OutcomeFiles::readFile(target), QByteArray("theirs"));
    }

    // A file that appears at the target after the check is kept, and the
    // dialog says the export failed instead of hanging in its exporting state.
    void targetCreatedAfterTheCheck()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString target = dir.filePath(QStringLiteral("res.xlsx"));
        OutcomeFiles::recordThreeOutcomes();
        Fixture f;
        // The dialog's check at the click finds no file. The hook then creates one from the save
        // thread, just before the workbook would be put in place.
        f.saveThread->setBeforeSaveHook([&] { OutcomeFiles::writeNewFile(target, "theirs"); });
        f.pathEdit->setText(dir.path() + QLatin1Char('/'));
        f.fileEdit->setText(QStringLiteral("res"));

        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        f.exportBtn->click();
        QTRY_VERIFY_WITH_TIMEOUT(answerer.allAnswered(), 30000);
        QCOMPARE(answerer.shownTexts(), QStringList {QStringLiteral("\nExport failed!!\nFile exists\n")});
        QVERIFY(f.idle());
        // The bar must stay below 100 although the records were already written when the hook ran.
        QVERIFY(f.progressBar->value() < 100);
        QCOMPARE(OutcomeFiles::readFile(target), QByteArray("theirs"));
        QCOMPARE(OutcomeFiles::entries(dir.path()), QStringList {QStringLiteral("res.xlsx")});
    }

    // A folder typed by hand that does not exist: the failure says why.
    void missingFolderIsNamedAsTheReason()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        OutcomeFiles::recordThreeOutcomes();
        Fixture f;
        // A missing folder is not refused like the inputs above; it shows as a failed export with
        // its reason.
        f.pathEdit->setText(dir.filePath(QStringLiteral("missing/")));
        f.fileEdit->setText(QStringLiteral("res"));

        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        f.exportBtn->click();
        QTRY_VERIFY_WITH_TIMEOUT(answerer.allAnswered(), 30000);
        QCOMPARE(answerer.shownTexts(),
                 QStringList {QStringLiteral("\nExport failed!!\nNo such file or directory\n")});
        QVERIFY(f.idle());
        QCOMPARE(OutcomeFiles::entries(dir.path()), QStringList());
    }

    // Quit is refused while saving; Escape or the close button only hide the
    // dialog, and success is announced once the workbook is in place.
    void closingWhileExporting_data()
    {
        // Escape arrives as a key press and the close button as a close event, so each route has
        // its own row.
        QTest::addColumn<bool>("escape");
        QTest::newRow("escape key") << true;
        QTest::newRow("close button") << false;
    }
    void closingWhileExporting()
    {
        QFETCH(bool, escape);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString target = dir.filePath(QStringLiteral("res.xlsx"));
        const QList<QStringList> rows = OutcomeFiles::recordThreeOutcomes();
        // The semaphores outlive the dialog, and the gate opens before the
        // dialog waits for its save thread: a failed check must not hang the run.
        QSemaphore reached;
        QSemaphore gate;
        Fixture f;
        // Declared after the fixture, so it is destroyed first and opens the gate before the
        // dialog's destructor runs. After the normal release below it only adds a spare permit.
        const auto openGate = qScopeGuard([&] { gate.release(); });
        f.saveThread->setBeforeSaveHook([&] {
            reached.release();
            gate.acquire();
        });
        f.pathEdit->setText(dir.path() + QLatin1Char('/'));
        f.fileEdit->setText(QStringLiteral("res"));

        MsgBoxAnswerer answerer;
        // Two answers, used in order: one for the refused quit and one for the success box.
        // allAnswered() can only hold after both.
        answerer.answerNext(QStringLiteral("Confirm"));
        answerer.answerNext(QStringLiteral("Confirm"));
        f.exportBtn->click();
        // From here until gate.release() the save thread stands in the hook, so the checks between
        // see a save in progress.
        QVERIFY(reached.tryAcquire(1, 30000));

        // Every record is written but the file is not in place: no 100, no success.
        QTRY_COMPARE(f.progressBar->value(), 99);
        QVERIFY(!f.quitBtn->isEnabled());
        // A click on the disabled button would do nothing, so the slot is called by name to reach
        // its own refusal. invokeMethod() returns false if no such slot can be called.
        QVERIFY(QMetaObject::invokeMethod(&f.dlg, "on_quitBtn_clicked"));
        QCOMPARE(answerer.shownTexts(),
                 QStringList {QStringLiteral("\nExport is not complete and cannot be shut down!!\n")});
        QVERIFY(f.dlg.isVisible());

        if (escape)
            QTest::keyClick(&f.dlg, Qt::Key_Escape);
        else
            f.dlg.close();
        QVERIFY(!f.dlg.isVisible());
        QVERIFY(f.saveThread->isSaving());
        // The save goes on behind the hidden dialog; the file is absent because the gate is still
        // shut.
        QVERIFY(!QFile::exists(target));

        gate.release();
        // The success box has to appear even though the dialog is hidden by now.
        QTRY_VERIFY_WITH_TIMEOUT(answerer.allAnswered(), 30000);
        QCOMPARE(answerer.shownTexts().last(), QStringLiteral("\nExport successful!!\n")
                                                   + QDir::toNativeSeparators(target) + QLatin1Char('\n'));
        QCOMPARE(WorkbookReader::read(target).texts, rows);

        // The dialog was hidden and not destroyed, so the same object can be shown again, now in
        // its finished state.
        f.dlg.show();
        QCOMPARE(f.progressBar->value(), 100);
        QVERIFY(f.idle());
        // With the save over, the button that was disabled before closes the dialog.
        f.quitBtn->click();
        QVERIFY(!f.dlg.isVisible());
    }
};

// The dialog needs a QApplication, so this test cannot use the guiless form of the macro.
QTEST_MAIN(TestExportDlg)
#include "test_exportdlg.moc"
