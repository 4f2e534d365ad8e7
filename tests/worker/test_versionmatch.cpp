/*
 * Checks VersionMatch::matches against a table of device texts, then checks that
 * VersionReading::shows gives the same verdicts and depends on the reading's status as well. Qt
 * Test runs matches() once for each row that matches_data() adds. The rows draw the boundary
 * around a version: a space, a leading v, quotes, square brackets, a comma, a semicolon, a tab or
 * the end of the text may stand beside it, while a digit, a dot, a letter after it or a hyphen may
 * not.
 */
#include "core/run/versionmatch.h"
#include "core/run/versionreading.h"

#include <QtTest>

// The one rule by which a version read from a device names the version
// expected.
class TestVersionMatch : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds this table by its name, the test's own plus "_data"; the column names and
    // types must agree with the QFETCH lines in matches().
    void matches_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("match");
        QTest::newRow("alone") << "2.4.1"
                               << "2.4.1" << true;
        QTest::newRow("after words") << "PDU fw 2.4.1"
                                     << "2.4.1" << true;
        QTest::newRow("after a v, before a build") << "v2.4.1 (build 7)"
                                                   << "2.4.1" << true;
        QTest::newRow("before a comma and a date") << "2.4.1, 2026-10-01"
                                                   << "2.4.1" << true;
        QTest::newRow("before a semicolon") << "fw 2.4.1; boot 1.2"
                                            << "2.4.1" << true;
        QTest::newRow("in brackets") << "PDU [2.4.1]"
                                     << "2.4.1" << true;
        QTest::newRow("in double quotes") << "version \"2.4.1\""
                                          << "2.4.1" << true;
        QTest::newRow("in single quotes") << "version '2.4.1'"
                                          << "2.4.1" << true;
        QTest::newRow("before a tab") << "2.4.1\tstable"
                                      << "2.4.1" << true;
        // The first hit, inside "12.4.1", has a digit before it, so the search must go on to the
        // second instead of giving up.
        QTest::newRow("a later occurrence stands alone") << "12.4.1 / 2.4.1"
                                                         << "2.4.1" << true;
        QTest::newRow("a longer major") << "12.4.1"
                                        << "2.4.1" << false;
        QTest::newRow("after a dot") << "1.2.4.1"
                                     << "2.4.1" << false;
        QTest::newRow("a longer patch") << "2.4.10"
                                        << "2.4.1" << false;
        QTest::newRow("a letter after") << "2.4.1a"
                                        << "2.4.1" << false;
        // A hyphen continues the version, unlike a space or a comma: 2.4.1-rc1 is not the 2.4.1
        // release.
        QTest::newRow("a release candidate") << "2.4.1-rc1"
                                             << "2.4.1" << false;
        QTest::newRow("a dot after") << "2.4.1.3"
                                     << "2.4.1" << false;
        QTest::newRow("not in it") << "PDU fw 2.4.0"
                                   << "2.4.1" << false;
        // A plain substring search finds an empty text in any other, so this case needs its own
        // refusal.
        QTest::newRow("nothing expected") << "PDU fw 2.4.1"
                                          << "" << false;
        QTest::newRow("nothing read") << ""
                                      << "2.4.1" << false;
    }

    void matches()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QFETCH(bool, match);
        QCOMPARE(VersionMatch::matches(text, expected), match);
    }

    // "Current" before a transfer follows the same rule, and only for a
    // version that was read.
    void readingShowsByTheRule()
    {
        VersionReading reading;
        reading.status = VersionReading::Status::Read;
        reading.text = QStringLiteral("12.4.1");
        QVERIFY(!reading.shows(QStringLiteral("2.4.1")));
        reading.text = QStringLiteral("v2.4.1 (build 7)");
        QVERIFY(reading.shows(QStringLiteral("2.4.1")));
        // The text stays the one that has just matched, so only the status can turn the answer to
        // false.
        reading.status = VersionReading::Status::Refused;
        QVERIFY(!reading.shows(QStringLiteral("2.4.1")));
    }
};

QTEST_GUILESS_MAIN(TestVersionMatch)
#include "test_versionmatch.moc"
