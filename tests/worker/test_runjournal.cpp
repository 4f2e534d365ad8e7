#include "core/run/runjournal.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const QByteArray Header = "number,time,address,result,reason\n";
const QByteArray Time = "2026-12-16 10:00:00";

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
        QTest::newRow("a reason with a comma and quotes")
            << Header + line(1, "127.0.4.1", "Failure", "\"device error: \"\"ERR, 42\"\"\"")
            << QStringList {"127.0.4.1"} << QString() << QString();
        QTest::newRow("a journal of an earlier version, without reasons")
            << QByteArray("number,time,address,result\n1,") + Time + ",127.0.4.1,Failure\n"
            << QStringList {"127.0.4.1"} << QString() << QString();
        QTest::newRow("torn last line") << Header + plan + QByteArray("1,2026-12-16 10:00:00,127.0.4.1,Succ")
                                        << QStringList {"127.0.4.1", "127.0.4.2", "127.0.4.3"} << QString()
                                        << "line 5: an incomplete last line, skipped";
        QTest::newRow("zero-filled last block")
            << Header + plan + line(1, "127.0.4.1", "Successful") + QByteArray(4096 - 300, '\0')
            << QStringList {"127.0.4.2", "127.0.4.3"} << QString() << "line 6: an incomplete last line";
        QTest::newRow("no header") << line(1, "127.0.4.1", "Failure") << QStringList()
                                   << "line 1: no journal header" << QString();
        QTest::newRow("empty file") << QByteArray() << QStringList() << "line 1: no journal header"
                                    << QString();
        QTest::newRow("unknown result")
            << Header + line(1, "127.0.4.1", "Done") + line(2, "127.0.4.2", "Failure") << QStringList()
            << "line 2: not a journal line" << QString();
        QTest::newRow("zeros before the end")
            << Header + QByteArray(10, '\0') + '\n' + line(1, "127.0.4.1", "Failure") << QStringList()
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
        const QString path = dir.filePath(QStringLiteral("%1.csv").arg(++files));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
        file.close();

        QStringList addresses {QStringLiteral("left over")};
        QString why;
        QStringList warnings;
        const bool read = RunJournal::failedAddresses(path, &addresses, &why, &warnings);
        QCOMPARE(read, error.isEmpty());
        if (!read) {
            QVERIFY2(why.contains(error), qPrintable(why));
            return;
        }
        QCOMPARE(addresses, retried);
        if (warning.isEmpty()) {
            QVERIFY(warnings.isEmpty());
        } else {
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

private:
    QTemporaryDir dir;
    int files = 0;
};

QTEST_GUILESS_MAIN(TestRunJournal)
#include "test_runjournal.moc"
