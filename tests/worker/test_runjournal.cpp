/*
 * Checks how a run journal, a CSV file of device records, is written and how it is read back to
 * find the devices still to be retried. Reader tests put hand-made bytes into a file in a shared
 * temporary directory, pass its path to the static RunJournal functions and compare addresses,
 * messages or fields. Writer tests go through a RunJournal object, which needs a successful create
 * before records can be appended, and then look at the file or the reported error. Qt Test runs
 * the private slots and feeds those with a matching _data slot row by row.
 */
#include "core/run/runjournal.h"
#ifdef Q_OS_WIN
#include "core/package/windowsfiles.h"
#else
#include "filesizelimit.h"
#endif

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

namespace {

// Spelled out here rather than taken from RunJournal, so a change of the written format shows up
// as a failed comparison in writtenJournalReadsBack.
const QByteArray Header = "number,time,address,result,reason\n";
const QByteArray FleetHeader = "number,time,address,result,reason,type,group,package,transfer,throughput\n";
// As journals of earlier versions wrote it: local time without its offset.
const QByteArray Time = "2026-12-16 10:00:00";
constexpr int KiB = 1024;

QByteArray line(int number, const QByteArray &address, const QByteArray &result,
                const QByteArray &reason = {})
{
    return QByteArray::number(number) + ',' + Time + ',' + address + ',' + result + ',' + reason + '\n';
}

QByteArray planned(const QList<QByteArray> &addresses)
{
    QByteArray lines;
    for (int i = 0; i < addresses.size(); ++i)
        lines += line(i + 1, addresses.at(i), "Planned");
    return lines;
}

} // namespace

// Reading a journal back for a retry: what a crash, a power cut or a stranger's
// file may leave in it.
class TestRunJournal final : public QObject
{
    Q_OBJECT

private slots:
    void readsWhatARetryNeeds_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("retried");
        QTest::addColumn<QString>("error"); // what it contains; empty: read
        QTest::addColumn<QString>("warning"); // what it contains; empty: none

        const QByteArray plan = planned({"127.0.4.1", "127.0.4.2", "127.0.4.3"});
        // Device 3 has only its Planned record, so it counts as not done and is retried along with
        // the failed device 2.
        QTest::newRow("devices never ended are retried")
            << Header + plan + line(1, "127.0.4.1", "Successful")
                   + line(2, "127.0.4.2", "Failure", "silent: no reply")
            << QStringList {"127.0.4.2", "127.0.4.3"} << QString() << QString();
        QTest::newRow("held and unreachable are retried")
            << Header + plan + line(1, "127.0.4.1", "IP isn't existence", "unreachable: no answer to ping")
                   + line(2, "127.0.4.2", "Held", "held: the run was broken off")
                   + line(3, "127.0.4.3", "Successful")
            << QStringList {"127.0.4.1", "127.0.4.2"} << QString() << QString();
        QTest::newRow("the last record counts")
            << Header + line(1, "127.0.4.1", "Failure") + line(1, "127.0.4.1", "Successful")
                   + line(2, "127.0.4.2", "Successful") + line(3, "127.0.4.2", "Failure")
            << QStringList {"127.0.4.2"} << QString() << QString();
        QTest::newRow("addresses count by value, the first text kept")
            << Header + planned({"127.0.4.01", "127.0.4.2"}) + line(1, "127.000.004.001", "Failure")
                   + line(2, "127.0.4.002", "Successful")
            << QStringList {"127.0.4.01"} << QString() << QString();
        // The field decodes to device error: "ERR, 42". A reader splitting at each comma would
        // find six fields instead of five.
        QTest::newRow("a reason with a comma and quotes")
            << Header + line(1, "127.0.4.1", "Failure", "\"device error: \"\"ERR, 42\"\"\"")
            << QStringList {"127.0.4.1"} << QString() << QString();
        QTest::newRow("a journal of an earlier version, without reasons")
            << QByteArray("number,time,address,result\n1,") + Time + ",127.0.4.1,Failure\n"
            << QStringList {"127.0.4.1"} << QString() << QString();
        // The cut-off result must not count for device 1, which keeps its Planned record and so
        // stays in the list. The damage costs a warning, not the whole journal.
        QTest::newRow("torn last line") << Header + plan + QByteArray("1,2026-12-16 10:00:00,127.0.4.1,Succ")
                                        << QStringList {"127.0.4.1", "127.0.4.2", "127.0.4.3"} << QString()
                                        << "line 5: an incomplete last line, skipped";
        QTest::newRow("zero-filled last block")
            << Header + plan + line(1, "127.0.4.1", "Successful") + QByteArray(4096 - 300, '\0')
            << QStringList {"127.0.4.2", "127.0.4.3"} << QString() << "line 6: an incomplete last line";
        QTest::newRow("zeros of several blocks")
            << Header + plan + line(1, "127.0.4.1", "Successful") + QByteArray(10000, '\0')
            << QStringList {"127.0.4.2", "127.0.4.3"} << QString() << "line 6: an incomplete last line";
        // A power cut while the plan of a large run was written.
        QTest::newRow("a mebibyte of zeros with line ends")
            << Header + plan + line(1, "127.0.4.1", "Successful") + QByteArray(KiB * KiB, '\0') + '\n'
                   + QByteArray(KiB, '\0')
            << QStringList {"127.0.4.2", "127.0.4.3"} << QString() << "line 6: an incomplete last line";
        QTest::newRow("a torn line before a zero-filled block")
            << Header + plan + "1,2026-12-16 10:00:00,127.0.4.1,Succ" + QByteArray(KiB * KiB, '\0')
            << QStringList {"127.0.4.1", "127.0.4.2", "127.0.4.3"} << QString()
            << "line 5: an incomplete last line";
        QTest::newRow("header only") << Header << QStringList() << "holds no device record" << QString();
        // Once the torn line is skipped no record is left, so this ends in the same error as a
        // bare header instead of a success with an empty list.
        QTest::newRow("header and a torn line only")
            << Header + "1,2026-12-16 10:00:00,127.0.4.1,Plan" << QStringList() << "holds no device record"
            << QString();
        QTest::newRow("no header") << line(1, "127.0.4.1", "Failure") << QStringList()
                                   << "line 1: no journal header" << QString();
        QTest::newRow("empty file") << QByteArray() << QStringList() << "line 1: no journal header"
                                    << QString();
        QTest::newRow("unknown result")
            << Header + line(1, "127.0.4.1", "Done") + line(2, "127.0.4.2", "Failure") << QStringList()
            << "line 2: not a journal line" << QString();
        // The same zeros that are tolerated at the end are an error here, because a valid record
        // follows them.
        QTest::newRow("zeros before the end")
            << Header + QByteArray(10, '\0') + '\n' + line(1, "127.0.4.1", "Failure") << QStringList()
            << "line 2: not a journal line" << QString();
        QTest::newRow("a long run of zeros before the end")
            << Header + QByteArray(10000, '\0') + '\n' + line(1, "127.0.4.1", "Failure") << QStringList()
            << "line 2: not a journal line" << QString();
        QTest::newRow("too few fields")
            << Header + QByteArray("1,127.0.4.1,Failure\n") + line(2, "127.0.4.2", "Failure") << QStringList()
            << "line 2: not a journal line" << QString();
    }

    void readsWhatARetryNeeds()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, retried);
        QFETCH(QString, error);
        QFETCH(QString, warning);
        const QString path = write(content);
        QVERIFY(!path.isEmpty());

        // Filled beforehand so that the comparison below also proves that a successful read
        // replaces the caller's list instead of adding to it.
        QStringList addresses {QStringLiteral("left over")};
        QString why;
        QStringList warnings;
        const bool read = RunJournal::failedAddresses(path, &addresses, &why, &warnings);
        QCOMPARE(read, error.isEmpty());
        // For a rejected journal only the message is checked; the list and the warnings are left
        // open.
        if (!read) {
            QVERIFY2(why.contains(error), qPrintable(why));
            return;
        }
        QCOMPARE(addresses, retried);
        if (warning.isEmpty()) {
            QVERIFY(warnings.isEmpty());
        } else {
            // Exactly one warning, even where the damaged tail contains a line end and so spans
            // two lines.
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.at(0).contains(warning), qPrintable(warnings.at(0)));
        }
    }

    // What the run writes, the reader takes: every target first, then outcomes.
    void writtenJournalReadsBack()
    {
        const QString path = dir.filePath(QStringLiteral("written.csv"));
        RunJournal journal;
        QVERIFY(journal.create(path));
        QVERIFY(journal.appendPlan({QStringLiteral("127.0.4.1"), QStringLiteral("127.0.4.2")},
                                   QString::fromLatin1(Time)));
        QVERIFY(journal.append({QStringLiteral("1"), QString::fromLatin1(Time), QStringLiteral("127.0.4.1"),
                                QStringLiteral("Failure"), QStringLiteral("device error: \"ERR, 7\"")}));
        // The journal object is still open here, so the appended lines must already have reached
        // the file and not wait for its destruction.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), Header + planned({"127.0.4.1", "127.0.4.2"}) + "1," + Time
                                     + ",127.0.4.1,Failure,\"device error: \"\"ERR, 7\"\"\"\n");
        QStringList addresses;
        QVERIFY(RunJournal::failedAddresses(path, &addresses));
        QCOMPARE(addresses, (QStringList {QStringLiteral("127.0.4.1"), QStringLiteral("127.0.4.2")}));
        // Never replaced.
        RunJournal again;
        QVERIFY(!again.create(path));
    }

    // The fleet's columns come back with each device's last record.
    void readsTheDevicesOfAFleet()
    {
        // Device 1 changes its package from old.bin to new.bin and its address spelling between
        // its two records: the fields must come from the last record, the address text from the
        // first. The quoted transfer field holds a comma that must not shift the columns.
        const QString path
            = write(FleetHeader + "1," + Time + ",127.0.4.01,Planned,,ip-pdu,rack1,old.bin,,\n" + "2," + Time
                    + ",127.0.4.2,Planned,,upgrade-safely,rack2,fw.bin,,\n" + "1," + Time
                    + ",127.0.4.1,Failure,silent: no reply,ip-pdu,rack1,new.bin,\"blksize 1024, tsize 5\",\n"
                    + "2," + Time + ",127.0.4.2,Successful,,upgrade-safely,rack2,fw.bin,,2048\n");
        RunJournal::Contents contents;
        QVERIFY(RunJournal::read(path, &contents));
        QVERIFY(contents.targetColumns);
        QCOMPARE(contents.records, 4);
        QCOMPARE(contents.devices.size(), 2);
        const RunJournal::Contents::Device &first = contents.devices.at(0);
        QCOMPARE((QStringList {first.address, first.result, first.type, first.group, first.package}),
                 (QStringList {"127.0.4.01", "Failure", "ip-pdu", "rack1", "new.bin"}));
        const RunJournal::Contents::Device &second = contents.devices.at(1);
        QCOMPARE((QStringList {second.address, second.result, second.type, second.group, second.package}),
                 (QStringList {"127.0.4.2", "Successful", "upgrade-safely", "rack2", "fw.bin"}));
    }

    // A header and nothing else reads as a journal without records.
    void headerOnlyHasNoRecords()
    {
        RunJournal::Contents contents;
        // A value no read can produce, so the 0 below proves that read sets the count. Unlike
        // failedAddresses, read accepts a journal without records.
        contents.records = -1;
        QVERIFY(RunJournal::read(write(Header), &contents));
        QCOMPARE(contents.records, 0);
        QVERIFY(contents.devices.isEmpty());
        QVERIFY(!contents.targetColumns);
    }

    void timeText_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        const QDate date(2026, 12, 17);
        const QTime time(1, 18, 26);
        QTest::newRow("east of UTC") << QDateTime(date, time, Qt::OffsetFromUTC, 3600)
                                     << "2026-12-17T01:18:26+01:00";
        QTest::newRow("west of UTC, half hours")
            << QDateTime(date, time, Qt::OffsetFromUTC, -(5 * 3600 + 30 * 60)) << "2026-12-17T01:18:26-05:30";
        // UTC is expected as +00:00, not as the Z that ISO 8601 also allows.
        QTest::newRow("UTC") << QDateTime(date, time, Qt::UTC) << "2026-12-17T01:18:26+00:00";
    }

    // ISO 8601 with the offset, whatever the time's own kind.
    void timeText()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        QCOMPARE(RunJournal::timeText(time), text);
        // A local time must carry its offset too. Offset and instant are compared separately,
        // since the same instant could be written with another offset, and in whole seconds,
        // because the text has no milliseconds.
        const QDateTime now = QDateTime::currentDateTime();
        const QDateTime readBack = QDateTime::fromString(RunJournal::timeText(now), Qt::ISODate);
        QVERIFY(readBack.isValid());
        QCOMPARE(readBack.offsetFromUtc(), now.offsetFromUtc());
        QCOMPARE(readBack.toSecsSinceEpoch(), now.toSecsSinceEpoch());
    }

    // A full disk is named as such, not as an unknown error.
    void failedWriteGivesTheSystemsReason()
    {
#ifdef Q_OS_WIN
        QSKIP("Windows has no file size limit of a process to make a write fail");
#else
        const QString path = dir.filePath(QStringLiteral("full.csv"));
        RunJournal journal;
        QVERIFY(journal.create(path));
        FileSizeLimit limit;
        // Set after create and to the file's present size, so the file can't grow by a single byte
        // and the next append has to fail with EFBIG.
        QVERIFY(limit.set(QFileInfo(path).size()));
        QVERIFY(!journal.appendPlan({QStringLiteral("127.0.4.1")}, QString::fromLatin1(Time)));
        QCOMPARE(journal.errorString(), qt_error_string(EFBIG));
#endif
    }

#ifdef Q_OS_WIN
    // Journals without a path of their own go under the user's AppData, with
    // a name Windows takes, and a failure names the path the Windows way.
    void defaultFolderOnWindows()
    {
        QString path;
        {
            // The inner scope destroys the journal before the file is read and removed below,
            // since Windows normally refuses to delete a file that is still open. The path is
            // copied out first because it is needed afterwards.
            RunJournal journal;
            QString error;
            QVERIFY2(journal.createInDefaultFolder(&error), qPrintable(error));
            path = journal.path();
            QVERIFY(journal.append({QStringLiteral("1"), QString::fromLatin1(Time), QStringLiteral("127.0.4.1"),
                                    QStringLiteral("Successful"), QString()}));
        }
        QVERIFY2(QDir::toNativeSeparators(path).contains(QStringLiteral("\\AppData\\Roaming\\")),
                 qPrintable(path));
        QVERIFY(WindowsFiles::isAcceptedName(QFileInfo(path).fileName()));
        RunJournal::Contents contents;
        QVERIFY(RunJournal::read(path, &contents));
        QCOMPARE(contents.records, 1);
        // This journal lies in the user's real profile, outside the temporary directory, so
        // nothing else cleans it up.
        QVERIFY(QFile::remove(path));

        RunJournal missing;
        QString error;
        // The folder doesn't exist and create must not make it; the message has to name the folder
        // with backslashes.
        QVERIFY(!missing.create(dir.filePath(QStringLiteral("no/such/folder.csv")), &error));
        QVERIFY2(error.contains(QDir::toNativeSeparators(dir.filePath(QStringLiteral("no/such")))),
                 qPrintable(error));
    }
#endif

private:
    // Gives each content a file of its own, 1.csv, 2.csv and so on, because the data rows share
    // one directory. A failed open or a short write returns an empty path, which callers must
    // treat as a failure.
    QString write(const QByteArray &content)
    {
        const QString path = dir.filePath(QStringLiteral("%1.csv").arg(++files));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return QString();
        return path;
    }

    // Lives as long as the test object and deletes its contents with it. Tests choosing a fixed
    // name here need one no other test uses, as create refuses an existing file.
    QTemporaryDir dir;
    int files = 0;
};

// Runs with a QCoreApplication, so no display is needed. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRunJournal)
#include "test_runjournal.moc"
