/*
 * Checks how a run that stopped early is recognized from its journal and how its devices are
 * counted. The tests write journals into a temporary folder, through RunJournal or as raw bytes,
 * and read them back with RunJournal and the static functions of UnfinishedRun. A run counts as
 * unfinished while a planned address has no outcome line. Each test has its own folder, so no test
 * sees the journal of another.
 */
#include "core/run/runjournal.h"
#include "core/run/unfinishedrun.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Plan and outcomes carry this same time, so run.started matches whichever of them it is read
// from.
const QString Time = QStringLiteral("2026-12-18T12:03:00+01:00");
// The comma is deliberate: a reader that splits the run's line at bare commas would give back a
// different path in countsOfARun.
const QString Package = QStringLiteral("/tmp/pkg, v2.bin");

// Fields in the order of the journal's header: number, time, address, result, reason. The reason
// stays empty.
QStringList outcome(int number, const QString &address, const QString &result)
{
    return {QString::number(number), Time, address, result, QString()};
}

// A journal as a window run leaves it: its plan, then the outcomes so far.
bool writeJournal(const QString &path, bool windowRun, const QStringList &addresses,
                  const QStringList &results)
{
    RunJournal journal;
    // Set before create(), so the journal knows the kind of run when the file is begun.
    // countsOfARun expects the 1 back as run.devType.
    if (windowRun)
        journal.setWindowRun(1, Package);
    if (!journal.create(path) || !journal.appendPlan(addresses, Time))
        return false;
    for (int i = 0; i < results.size(); ++i) {
        // An empty result writes no line, but its position still counts: {"Successful", "",
        // "Held"} gives lines numbered 1 and 3. The list of results must not be longer than that
        // of addresses, or at(i) runs past the end.
        if (!results.at(i).isEmpty() && !journal.append(outcome(i + 1, addresses.at(i), results.at(i))))
            return false;
    }
    return true;
}

const QStringList Addresses {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"),
                             QStringLiteral("10.0.0.3"), QStringLiteral("10.0.0.4"),
                             QStringLiteral("10.0.0.5"), QStringLiteral("10.0.0.6")};

} // namespace

class TestUnfinishedRun final : public QObject
{
    Q_OBJECT

private slots:
    void countsOfARun_data();
    void countsOfARun();
    void batchJournalsAndOldJournalsAreNoWindowRun();
    void onlyTheNewestWindowRunDecides();
    void anAnsweredRunIsNotOfferedAgain();
    void theRunLineKeepsARetryWorking();
    void linesStartingWithAHashArePassedOver_data();
    void linesStartingWithAHashArePassedOver();
};

// "Successful" and "Current" count as upgraded, "Failure" and "IP isn't existence" as failed,
// "Held" and no outcome as not tried. In an unfinished row the three counts add up to six, and
// notUpgraded holds the failed and the untried addresses in plan order.
void TestUnfinishedRun::countsOfARun_data()
{
    QTest::addColumn<QStringList>("results"); // empty: no outcome yet
    QTest::addColumn<bool>("unfinished");
    QTest::addColumn<int>("upgraded");
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("notTried");
    QTest::addColumn<QStringList>("notUpgraded");

    QTest::newRow("nothing ended") << QStringList {} << true << 0 << 0 << 6 << Addresses;
    QTest::newRow("mixed, one in flight")
        << QStringList {"Successful", "Current", "Failure", "IP isn't existence", "", ""} << true << 2 << 2
        << 2 << QStringList(Addresses.mid(2));
    QTest::newRow("held counts as not tried") << QStringList {"Successful", "", "Held", "", "", ""} << true
                                              << 1 << 0 << 5 << QStringList(Addresses.mid(1));
    // "Held" is an outcome, so this run has ended although two devices were held. The zeros are
    // not compared, because countsOfARun returns early for an ended run.
    QTest::newRow("every device ended")
        << QStringList {"Successful", "Successful", "Failure", "Held", "Current", "Held"} << false << 0 << 0
        << 0 << QStringList {};
}

void TestUnfinishedRun::countsOfARun()
{
    QFETCH(QStringList, results);
    QFETCH(bool, unfinished);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("20261218-120300.csv"));
    QVERIFY(writeJournal(path, true, Addresses, results));

    RunJournal::Contents contents;
    QVERIFY(RunJournal::read(path, &contents));
    QCOMPARE(RunJournal::ended(contents), !unfinished);
    // One record for each planned address and one for each outcome written. The mixed row gives 6
    // + 6 - 2 = 10, as QString() equals the two empty results. The window run's own line is not
    // counted.
    QCOMPARE(contents.records, Addresses.size() + results.size() - results.count(QString()));

    UnfinishedRun run;
    QCOMPARE(UnfinishedRun::fromJournal(path, &run), unfinished);
    if (!unfinished)
        return;
    // QTEST fetches the expected value from the current row itself, so these columns need no
    // QFETCH.
    QTEST(run.upgraded, "upgraded");
    QTEST(run.failed, "failed");
    QTEST(run.notTried, "notTried");
    QTEST(run.notUpgraded, "notUpgraded");
    QCOMPARE(run.devices, Addresses.size());
    QCOMPARE(run.devType, 1);
    QCOMPARE(run.packagePath, Package);
    QCOMPARE(run.started, QDateTime::fromString(Time, Qt::ISODate));
}

void TestUnfinishedRun::batchJournalsAndOldJournalsAreNoWindowRun()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A journal without the window run's line: pellmore-batch's, or one of an
    // earlier version.
    const QString path = dir.filePath(QStringLiteral("20261218-120300.csv"));
    QVERIFY(writeJournal(path, false, Addresses, {}));
    UnfinishedRun run;
    // Six planned devices have no outcome, so it is the absence of the run's line alone that makes
    // both calls return false.
    QVERIFY(!UnfinishedRun::fromJournal(path, &run));
    QVERIFY(!UnfinishedRun::findNewest(dir.path(), &run));
}

void TestUnfinishedRun::onlyTheNewestWindowRunDecides()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir folder(dir.path());
    QVERIFY(writeJournal(folder.filePath(QStringLiteral("20261218-110000.csv")), true, Addresses, {}));
    QVERIFY(writeJournal(folder.filePath(QStringLiteral("20261218-120000.csv")), true, Addresses.mid(0, 2),
                         {QStringLiteral("Successful")}));
    // Newer, but pellmore-batch's: passed over.
    QVERIFY(writeJournal(folder.filePath(QStringLiteral("20261218-130000.csv")), false, Addresses, {}));

    UnfinishedRun run;
    QVERIFY(UnfinishedRun::findNewest(dir.path(), &run));
    // The lines of all these journals hold the same time, so the age cannot come from them. The
    // names put 12:00 after 11:00.
    QCOMPARE(run.journalPath, folder.filePath(QStringLiteral("20261218-120000.csv")));
    QCOMPARE(run.notUpgraded, QStringList {Addresses.at(1)});

    // A newer window run that ended: nothing is offered, not even the older one.
    QVERIFY(writeJournal(folder.filePath(QStringLiteral("20261218-123000.csv")), true, Addresses.mid(0, 1),
                         {QStringLiteral("Failure")}));
    QVERIFY(!UnfinishedRun::findNewest(dir.path(), &run));
}

void TestUnfinishedRun::anAnsweredRunIsNotOfferedAgain()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("20261218-120300.csv"));
    QVERIFY(writeJournal(path, true, Addresses, {}));
    // The file is closed again when the lambda returns, before markAnswered() runs. If it could
    // not be opened, the empty array would make the last comparison fail.
    const QByteArray before = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    UnfinishedRun run;
    QVERIFY(UnfinishedRun::findNewest(dir.path(), &run));
    QVERIFY(UnfinishedRun::markAnswered(path));
    QVERIFY(!UnfinishedRun::findNewest(dir.path(), &run));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The answer must be kept without changing a byte of the journal.
    QCOMPARE(file.readAll(), before);
}

void TestUnfinishedRun::theRunLineKeepsARetryWorking()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.csv"));
    QVERIFY(writeJournal(path, true, Addresses.mid(0, 3), {QStringLiteral("Successful")}));
    QStringList failed;
    QStringList warnings;
    QString error;
    QVERIFY2(RunJournal::failedAddresses(path, &failed, &error, &warnings), qPrintable(error));
    // A retry takes planned devices without an outcome as well as failed ones: after one success
    // of three, the second and third remain.
    QCOMPARE(failed, Addresses.mid(1, 2));
    QVERIFY(warnings.isEmpty());
}

void TestUnfinishedRun::linesStartingWithAHashArePassedOver_data()
{
    QTest::addColumn<QByteArray>("tagLine");
    QTest::addColumn<bool>("windowRun");
    QTest::newRow("window run") << QByteArray("#window-run,0,\"/p/a,b.bin\"\n") << true;
    QTest::newRow("unknown tag") << QByteArray("#made-by,someone else\n") << false;
    // A run's line whose device type cannot be read as a number does not make the journal a window
    // run's, yet reading still succeeds without a warning.
    QTest::newRow("type no number") << QByteArray("#window-run,x,/p/a.bin\n") << false;
}

void TestUnfinishedRun::linesStartingWithAHashArePassedOver()
{
    QFETCH(QByteArray, tagLine);
    QFETCH(bool, windowRun);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("run.csv"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("number,time,address,result,reason\n" + tagLine + "1," + Time.toUtf8()
               + ",10.0.0.1,Planned,\n1," + Time.toUtf8() + ",10.0.0.1,Failure,silent: no reply\n");
    // Closing writes out the buffered bytes before read() opens the file by its path.
    file.close();
    RunJournal::Contents contents;
    QStringList warnings;
    QString error;
    QVERIFY2(RunJournal::read(path, &contents, &error, &warnings), qPrintable(error));
    QVERIFY(warnings.isEmpty());
    QCOMPARE(contents.records, 2);
    QCOMPARE(contents.windowRun, windowRun);
    if (windowRun) {
        QCOMPARE(contents.windowDevType, 0);
        QCOMPARE(contents.windowPackagePath, QStringLiteral("/p/a,b.bin"));
    }
    // The plan and the failure are two records of one device, so its address must appear once.
    QCOMPARE(RunJournal::notSuccessful(contents), QStringList {QStringLiteral("10.0.0.1")});
}

// The class with Q_OBJECT is defined in this .cpp file, so its moc file has to be included after
// it.
QTEST_GUILESS_MAIN(TestUnfinishedRun)
#include "test_unfinishedrun.moc"
