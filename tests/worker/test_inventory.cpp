/*
 * Feeds Inventory::parse texts held in memory and checks either the rows it reads or the message
 * it gives. parse_data pairs each text with one of these two results, and parse flattens every row
 * read to a string, so one comparison covers line, address, type and group. Line numbers count the
 * file's own lines, comments and blank ones included.
 */
#include "core/run/inventory.h"

#include <QtTest>

// Reading a fleet's inventory as spreadsheets and people write it.
class TestInventory final : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // "line address type group" of each row read; empty with an error.
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("error"); // what it contains; empty: read

        QTest::newRow("a comment after the header")
            << QByteArray("address,group\n# rack 1\n127.0.4.1,rack1\n\n#127.0.4.2,rack1\n127.0.4.3,rack2\n")
            << QStringList {"3 127.0.4.1 -1 rack1", "6 127.0.4.3 -1 rack2"} << QString();
        QTest::newRow("comments and blank lines before the header")
            << QByteArray("# exported 2026-12-16\r\n\r\n  # by hand\r\naddress,type\r\n127.0.4.1,ip-pdu\r\n")
            << QStringList {"5 127.0.4.1 0 "} << QString();
        // The byte order mark is a literal of its own because a hex escape would run on into the
        // a, d, d of address. The quoted group keeps its semicolon, and the empty type cell reads
        // as -1.
        QTest::newRow("semicolons") << QByteArray(
            "\xEF\xBB\xBF"
            "address;type;group\r\n127.0.4.1;upgrade-safely;rack1\r\n127.0.4.2;;\"rack;2\"\r\n")
                                    << QStringList {"2 127.0.4.1 1 rack1", "3 127.0.4.2 -1 rack;2"}
                                    << QString();
        QTest::newRow("semicolons and comments: the file's line in an error")
            << QByteArray("# fleet\naddress;type\n\n127.0.4.1;ip-pdu\n# next\n127.0.4.2;pdu\n")
            << QStringList() << "fleet.csv:6: unknown type \"pdu\"";
        QTest::newRow("a comment before a bad row keeps the line")
            << QByteArray("address,group\n# rack 1\n127.0.4.1\n") << QStringList()
            << "fleet.csv:3: 1 cells, the header has 2";
    }

    void parse()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, rows);
        QFETCH(QString, error);
        QList<Inventory::Row> read;
        QString why;
        const bool ok = Inventory::parse(bytes, QStringLiteral("fleet.csv"), &read, &why);
        // The two must agree: a bad file that is read fails here just as a good file that is
        // refused.
        QVERIFY2(ok == error.isEmpty(), qPrintable(why));
        if (!ok) {
            QVERIFY2(why.contains(error), qPrintable(why));
            return;
        }
        QStringList seen;
        for (const Inventory::Row &row : qAsConst(read))
            seen.append(
                QStringLiteral("%1 %2 %3 %4").arg(row.line).arg(row.address).arg(row.devType).arg(row.group));
        QCOMPARE(seen, rows);
    }
};

QTEST_GUILESS_MAIN(TestInventory)
#include "test_inventory.moc"
