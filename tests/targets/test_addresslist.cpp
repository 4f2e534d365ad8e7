/*
 * Feeds AddressList from memory buffers and checks how it refuses input: the message, the caller's
 * list and the position where reading stopped. Escaping of odd bytes for such messages is checked
 * separately through quoted(). Everything runs without files or windows, so input of any size or
 * content can be built in place.
 */
#include "core/addresses/addresslist.h"
#include "core/addresses/ipv4address.h"

#include <QBuffer>
#include <QtTest>

namespace {

QByteArray addressLines(quint32 first, int count)
{
    QByteArray lines;
    for (int i = 0; i < count; ++i)
        lines += Ipv4Address::fromValue(first + quint32(i)).toLatin1() + '\n';
    return lines;
}

} // namespace

// The file rules without a window: what is read, and where reading stops.
class TestAddressList final : public QObject
{
    Q_OBJECT

private slots:
    // The refusal comes from the bytes read so far; the rest of the input,
    // however large, is never read.
    void readingStopsWhereTheAnswerIsKnown_data()
    {
        QTest::addColumn<QByteArray>("head"); // read up to its end
        QTest::addColumn<QString>("error");
        // One more than the limit of 65536, so the refusal is due exactly at the last line of the
        // head, 10.1.0.0.
        const QByteArray tooMany = addressLines(0x0a000000, 65537);
        QTest::newRow("address too many")
            << tooMany << "The IP list is too large: more than 65536 addresses!!";
        QTest::newRow("first bad line")
            << QByteArray("10.0.0.1\nrouter\n") << QStringLiteral("2th，router isn't IP address!!");
        QTest::newRow("multicast line")
            << QByteArray("10.0.0.1\n224.0.0.1\n") << QStringLiteral("2th，224.0.0.1 isn't IP address!!");
        // There is no newline, so the addresses added later continue this line. Reading has to
        // stop by length alone, and the message shows 80 characters and an ellipsis.
        QTest::newRow("overlong line") << QByteArray(AddressList::MaxLineBytes + 2, '7')
                                       << QStringLiteral("1th，%1… isn't IP address!!").arg(QString(80, '7'));
    }
    void readingStopsWhereTheAnswerIsKnown()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, error);
        // The added lines are all valid addresses, so the error can only come from the head.
        QByteArray bytes = head + addressLines(0x0b000000, 100000);
        QBuffer device(&bytes);
        QVERIFY(device.open(QIODevice::ReadOnly));
        const QStringList before = {QStringLiteral("172.16.0.9")};
        QStringList list = before;
        QString message;
        QVERIFY(!AddressList::fromDevice(device, QStringLiteral("ips.txt"), &list, &message));
        QCOMPARE(message, error);
        // A refused file must leave the caller's list as it was, without the good lines read
        // before the bad one.
        QCOMPARE(list, before);
        QCOMPARE(device.pos(), qint64(head.size()));
    }

    void quoted_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QByteArray("router") << "router";
        QTest::newRow("UTF-8 text") << QByteArray("路由器") << "路由器";
        // Only the byte that is not valid UTF-8 is escaped; the readable rest stays.
        QTest::newRow("invalid UTF-8") << QByteArray("\x89PNG") << "\\x89PNG";
        // A lax decoder would read these two bytes as a slash; they have to appear as two escaped
        // bytes.
        QTest::newRow("overlong UTF-8") << QByteArray("\xc0\xaf") << "\\xc0\\xaf";
        QTest::newRow("control bytes") << QByteArray("a\tb\x1b[0m\x7f") << "a\\x09b\\x1b[0m\\x7f";
        QTest::newRow("unprintable character") << QByteArray("a\u200eb") << "a\\u200eb";
        // The backslash itself is doubled, so text from the file cannot be mistaken for an escape.
        QTest::newRow("backslash") << QByteArray("C:\\ips") << "C:\\\\ips";
        // 81 characters are cut to 80 plus an ellipsis, while exactly 80 stay whole.
        QTest::newRow("cut") << QByteArray(81, 'a') << QString(80, 'a') + QChar(0x2026);
        QTest::newRow("exactly the limit") << QByteArray(80, 'a') << QString(80, 'a');
    }
    void quoted()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        QCOMPARE(AddressList::quoted(bytes), shown);
    }

    void cancelledReadGivesNoMessage()
    {
        QByteArray bytes = addressLines(0x0a000000, 10);
        QBuffer device(&bytes);
        QVERIFY(device.open(QIODevice::ReadOnly));
        // Set before the call, so the read is cancelled although all ten addresses are valid.
        const std::atomic<bool> cancel {true};
        QStringList list;
        QString message = QStringLiteral("untouched");
        QVERIFY(!AddressList::fromDevice(device, QStringLiteral("ips.txt"), &list, &message, &cancel));
        // The old text must be cleared, not kept: an empty message is how a caller tells
        // cancelling from a refusal.
        QVERIFY(message.isEmpty());
        QVERIFY(list.isEmpty());
    }
};

QTEST_MAIN(TestAddressList)
#include "test_addresslist.moc"
