/*
 * Takes QExcel through creating a workbook, choosing a sheet, writing cells, saving and quitting,
 * and also through calls made out of that order. Outcomes are judged by the returned flags, by
 * what lies in a fresh temporary directory afterwards and, for cell contents, by reading the file
 * back through WorkbookReader. Expected log messages are registered before the call that logs
 * them. On Windows the file name check is tested together with the workbooks it lets through.
 */
#include "core/export/exportname.h"
#include "core/export/qexcel.h"
#include "workbookreader.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QLoggingCategory>
#include <QtTest>

namespace {

// Lists names, not full paths. Hidden and system entries are included because the unfinished
// workbook is a hidden file, and without those filters the checks for leftovers could pass while
// it still lay there.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// NewOnly makes the open fail if the path is already taken, so a call also proves that nothing was
// there before. A failed QVERIFY in a helper marks the test as failed but returns only from the
// helper.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// An unreadable file and an empty one both give an empty array, so a comparison with known bytes
// also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A workbook at the path with one text in the first cell of its sheet.
bool startWorkbook(QExcel &excel, const QString &path, const QString &firstCell)
{
    return excel.createWorkbook(path) && excel.chooseSheet(QStringLiteral("Sheet1"))
        && excel.writeCell(1, 1, firstCell);
}

} // namespace

class TestQExcel final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The refusals are told at debug level, which is off by default.
        QLoggingCategory::setFilterRules(QStringLiteral("pellmore.export.debug=true"));
    }

    void refusesExistingTargetAndEmptyPath_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("logText");
        QTest::newRow("existing file") << true << QStringLiteral("错误：目标文件已存在!");
        QTest::newRow("empty path") << false << QStringLiteral("错误：文件名为空");
    }
    void refusesExistingTargetAndEmptyPath()
    {
        QFETCH(bool, existing);
        QFETCH(QString, logText);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = existing ? dir.filePath(QStringLiteral("res.xlsx")) : QString();
        if (existing)
            writeFile(path, "not a workbook");

        QExcel excel;
        // The anchors demand the whole message, and a registered message that never arrives fails
        // the test, so the refusal has to be logged as well as returned.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QLatin1Char('^') + logText + QLatin1Char('$')));
        QVERIFY(!excel.createWorkbook(path));
        // After a refused create there is no workbook, so each later step must refuse too, and
        // quitting must do no harm.
        QVERIFY(!excel.chooseSheet(QStringLiteral("Sheet1")));
        QVERIFY(!excel.writeCell(1, 1, QStringLiteral("x")));
        QVERIFY(!excel.saveWorkbookAs());
        QVERIFY(!excel.saveWorkbook());
        excel.quitExcel();

        QCOMPARE(entries(dir.path()), existing ? QStringList {QStringLiteral("res.xlsx")} : QStringList());
        if (existing)
            QCOMPARE(readFile(path), QByteArray("not a workbook"));
    }

    // Texts stay texts in the addressed cells, whichever save call places the file.
    void writesTextCellsToExactlyThePath_data()
    {
        QTest::addColumn<bool>("saveAs");
        QTest::newRow("saveWorkbookAs") << true;
        QTest::newRow("saveWorkbook") << false;
    }
    void writesTextCellsToExactlyThePath()
    {
        QFETCH(bool, saveAs);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("outcome.xlsx"));

        QExcel excel;
        QVERIFY(excel.createWorkbook(path));
        QVERIFY(!QFile::exists(path)); // nothing appears at the target before the save
        QVERIFY(excel.chooseSheet(QStringLiteral("Sheet1")));
        // The texts are picked to look like a number, a formula, a number with leading zeros and a
        // date, which a writer that guesses types would change.
        QVERIFY(excel.writeCell(1, 1, QStringLiteral("1")));
        QVERIFY(excel.writeCell(1, 2, QStringLiteral("=SUM(A1)")));
        QVERIFY(excel.writeCell(1, 3, QStringLiteral("0012")));
        QVERIFY(excel.writeCell(2, 1, QStringLiteral("IP isn't existence")));
        QVERIFY(excel.writeCell(2, 4, QStringLiteral("2026-12-15 18:45:32")));
        QVERIFY(excel.writeCell(3, 2, QStringLiteral("空白 ü")));
        QVERIFY(saveAs ? excel.saveWorkbookAs() : excel.saveWorkbook());
        QVERIFY(excel.isSaved());

        QCOMPARE(entries(dir.path()), QStringList {QStringLiteral("outcome.xlsx")});
        const ReadWorkbook book = WorkbookReader::read(path);
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.sheets, QStringList {QStringLiteral("Sheet1")});
        // Cells are addressed by row and column from 1 and the lists from 0, so the text written
        // at (3, 2) is expected at index 2, then 1.
        const QList<QStringList> expected = {
            {QStringLiteral("1"), QStringLiteral("=SUM(A1)"), QStringLiteral("0012"), QString()},
            {QStringLiteral("IP isn't existence"), QString(), QString(),
             QStringLiteral("2026-12-15 18:45:32")},
            {QString(), QStringLiteral("空白 ü"), QString(), QString()},
        };
        // This must come before the loop: read fills texts and types in step, so equal texts
        // guarantee that the indexes used below exist in types too.
        QCOMPARE(book.texts, expected);
        for (int r = 0; r < expected.size(); ++r) {
            for (int c = 0; c < expected.at(r).size(); ++c) {
                // A null string marks a cell that was never written, and its type is left
                // unchecked. For a written cell the type matters because a number 1 would read
                // back as the same text.
                if (!expected.at(r).at(c).isNull())
                    QCOMPARE(book.types.at(r).at(c), QStringLiteral("s"));
            }
        }
    }

    // A saved workbook is closed: later cells are refused rather than silently
    // lost, and saving again leaves the placed file as it is.
    void savedWorkbookIsClosed()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("res.xlsx"));
        QExcel excel;
        QVERIFY(startWorkbook(excel, path, QStringLiteral("a")));
        QVERIFY(excel.saveWorkbookAs());
        // Kept to show that the later save calls, though they return true, rewrite nothing.
        const QByteArray placed = readFile(path);

        QVERIFY(!excel.writeCell(2, 1, QStringLiteral("late")));
        QVERIFY(excel.saveWorkbook());
        QVERIFY(excel.saveWorkbookAs());
        excel.quitExcel();
        QCOMPARE(readFile(path), placed);
        QCOMPARE(entries(dir.path()), QStringList {QStringLiteral("res.xlsx")});
    }

    // Someone else's file that appears after createWorkbook is never replaced,
    // and the refused workbook leaves no part file behind.
    void targetAppearingBeforeTheSaveIsKept()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("res.xlsx"));
        QExcel excel;
        // The workbook has to be started first, because createWorkbook refuses a target that
        // already exists and the case under test would not arise.
        QVERIFY(startWorkbook(excel, path, QStringLiteral("mine")));
        writeFile(path, "theirs");

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot put the workbook at")));
        QVERIFY(!excel.saveWorkbookAs());
        QVERIFY(!excel.isSaved());
        QCOMPARE(readFile(path), QByteArray("theirs"));
        QCOMPARE(entries(dir.path()), QStringList {QStringLiteral("res.xlsx")});
    }

    void quitWithoutSavingLeavesNothingAndIsSafeTwice()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("res.xlsx"));
        {
            QExcel excel;
            QVERIFY(startWorkbook(excel, path, QStringLiteral("a")));
            QCOMPARE(entries(dir.path()).size(), 1); // the hidden part file
            excel.quitExcel();
            QVERIFY(entries(dir.path()).isEmpty());
            excel.quitExcel();
            QVERIFY(!excel.writeCell(1, 1, QStringLiteral("b")));
            // Unlike after a finished save, saving must fail here, since quitting discarded the
            // workbook.
            QVERIFY(!excel.saveWorkbookAs());
        } // the destructor quits a third time
        {
            QExcel excel;
            QVERIFY(excel.createWorkbook(path));
        } // destroyed without quitExcel
        QVERIFY(entries(dir.path()).isEmpty());
    }

    void refusesBadSheetCellAndDirectory()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QExcel excel;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot create a file in")));
        // The parent directory doesn't exist, so creation fails; the same object must still accept
        // a valid path next.
        QVERIFY(!excel.createWorkbook(dir.filePath(QStringLiteral("missing/res.xlsx"))));

        QVERIFY(excel.createWorkbook(dir.filePath(QStringLiteral("res.xlsx"))));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no worksheet")));
        QVERIFY(!excel.writeCell(1, 1, QStringLiteral("before a sheet is chosen")));
        QVERIFY(!excel.chooseSheet(QStringLiteral("Sheet2")));
        QVERIFY(excel.chooseSheet(QStringLiteral("Sheet1")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("outside a worksheet")));
        QVERIFY(!excel.writeCell(0, 1, QStringLiteral("x")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("outside a worksheet")));
        QVERIFY(!excel.writeCell(1, 16385, QStringLiteral("x")));
        // A sheet has 1048576 rows and 16384 columns, so column 16385 was one too far while this
        // corner is still inside. The refused cells must not have undone the choice of the sheet.
        QVERIFY(excel.writeCell(1048576, 16384, QStringLiteral("last cell")));
    }

#ifdef Q_OS_WIN
    // Names Windows would open as a device or refuse are turned down before
    // a workbook is begun, with a message that says why.
    void exportNamesWindowsRefuses_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason"); // empty: accepted
        QTest::newRow("device") << "CON"
                                << "name of a Windows device";
        // The part before the dot decides, and case doesn't matter: nul.results is refused for its
        // nul.
        QTest::newRow("device in lower case, with an extension") << "nul.results"
                                                                 << "name of a Windows device";
        QTest::newRow("serial port") << "Com1"
                                     << "name of a Windows device";
        QTest::newRow("colon of a time") << "run 10:15"
                                         << "can't contain";
        QTest::newRow("question mark") << "results?"
                                       << "can't contain";
        QTest::newRow("trailing dot") << "results."
                                      << "end in a dot or a space";
        QTest::newRow("trailing space") << "results "
                                        << "end in a dot or a space";
        // The accepted rows come close to refused ones: console only begins with a device name,
        // and COM10 has one digit more than a device port.
        QTest::newRow("longer than a device") << "console" << QString();
        QTest::newRow("port number of two digits") << "COM10" << QString();
        QTest::newRow("time without colons") << "run 10-15" << QString();
    }

    void exportNamesWindowsRefuses()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        QString why;
        QCOMPARE(ExportName::isPlainFileName(name, &why), reason.isEmpty());
        // Every string contains the empty string, so this holds for accepted names whatever is in
        // why.
        QVERIFY2(why.contains(reason), qPrintable(why));
        if (reason.isEmpty()) {
            QTemporaryDir dir;
            QExcel excel;
            QVERIFY2(excel.createWorkbook(dir.filePath(name + QStringLiteral(".xlsx"))), qPrintable(excel.errorString()));
            QVERIFY(excel.saveWorkbookAs());
        }
    }
#endif
};

QTEST_GUILESS_MAIN(TestQExcel)
#include "test_qexcel.moc"
