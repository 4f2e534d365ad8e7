/*
 * Checks which dotted-decimal texts are accepted as the address of a single device, and how they
 * convert to a number, a host address and a normal form. parse_data() supplies the table and Qt
 * Test calls parse() once for each of its rows. valueRoundTrip() checks the byte order of the
 * numeric form separately.
 */
#include "core/addresses/ipv4address.h"

#include <QtTest>

class TestIpv4Address final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds this table by the _data suffix of the name. An empty canonical column means
    // that the text must be refused.
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("canonical");
        QTest::newRow("plain") << "192.168.1.163"
                               << "192.168.1.163";
        // Read as octal, 010 would be 8; the expected first part is 10.
        QTest::newRow("leading zeros read as decimal") << "010.001.002.003"
                                                       << "10.1.2.3";
        QTest::newRow("08 is not octal") << "192.168.008.009"
                                         << "192.168.8.9";
        QTest::newRow("lowest unicast") << "1.0.0.0"
                                        << "1.0.0.0";
        QTest::newRow("highest unicast") << "223.255.255.255"
                                         << "223.255.255.255";
        QTest::newRow("loopback") << "127.0.0.1"
                                  << "127.0.0.1";
        QTest::newRow("private") << "10.0.0.1"
                                 << "10.0.0.1";
        // No single device: refused as if no address.
        QTest::newRow("zeros") << "000.000.000.000"
                               << "";
        QTest::newRow("0.0.0.0") << "0.0.0.0"
                                 << "";
        QTest::newRow("0.x") << "0.1.2.3"
                             << "";
        QTest::newRow("0.x with leading zeros") << "000.1.2.3"
                                                << "";
        QTest::newRow("lowest multicast") << "224.0.0.1"
                                          << "";
        QTest::newRow("highest multicast") << "239.255.255.255"
                                           << "";
        QTest::newRow("reserved") << "240.0.0.1"
                                  << "";
        QTest::newRow("broadcast") << "255.255.255.255"
                                   << "";
        QTest::newRow("256") << "256.1.1.1"
                             << "";
        QTest::newRow("three parts") << "1.2.3"
                                     << "";
        QTest::newRow("five parts") << "1.2.3.4.5"
                                    << "";
        QTest::newRow("leading space") << " 1.2.3.4"
                                       << "";
        QTest::newRow("trailing space") << "1.2.3.4 "
                                        << "";
        // The value would be 4, but a part may have no more than three digits.
        QTest::newRow("four digits") << "1.2.3.0004"
                                     << "";
        QTest::newRow("hex") << "0x1.2.3.4"
                             << "";
        QTest::newRow("empty") << ""
                               << "";
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(QString, canonical);
        // All four functions must agree on each row, so a text cannot be valid for one and refused
        // by another.
        QCOMPARE(Ipv4Address::isValid(text), !canonical.isEmpty());
        QCOMPARE(Ipv4Address::toValue(text).has_value(), !canonical.isEmpty());
        QCOMPARE(Ipv4Address::canonical(text), canonical);
        QCOMPARE(Ipv4Address::toHostAddress(text).isNull(), canonical.isEmpty());
        if (!canonical.isEmpty())
            QCOMPARE(Ipv4Address::toHostAddress(text).toString(), canonical);
    }

    void valueRoundTrip()
    {
        // The first part is the highest byte: 192, 168, 1, 250 are C0, A8, 01, FA. Numeric order
        // is therefore address order, which lets a range be counted by subtraction.
        QCOMPARE(Ipv4Address::toValue(QStringLiteral("192.168.1.250")).value(), 0xC0A801FAu);
        QCOMPARE(Ipv4Address::fromValue(0xC0A80203u), QStringLiteral("192.168.2.3"));
        QVERIFY(!Ipv4Address::toValue(QStringLiteral("1.2.3")).has_value());
    }
};

QTEST_APPLESS_MAIN(TestIpv4Address)
#include "test_ipv4address.moc"
