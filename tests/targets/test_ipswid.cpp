/*
 * Exercises the three ways IpsWid fills the job's address list: one typed address, a start and end
 * pair, and a text file. init() puts a known list into JobState, so a test can tell a stored
 * result from a refusal that kept the old list. Helpers pick the mode, fill the inputs and press
 * the button inside messagesOf(), which returns the texts of the boxes shown. Imports finish off
 * the GUI thread, so importFile() also waits for the button to be enabled again before a test
 * looks at the list.
 */
#include "core/run/jobstate.h"
#include "gui/filedialog.h"
#include "gui/targets/ipswid.h"
#include "msgboxanswerer.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

namespace {

// What a flow leaves in the job before each test, to see that failures keep it.
const QStringList previousList = {QStringLiteral("172.16.0.9")};

// Runs a flow with a "Confirm" ready for one message box; the box, if any,
// is modal and answered before the flow returns.
QStringList messagesOf(const std::function<void()> &flow)
{
    // The answerer must live for the whole flow: a box that opens after it is gone would have
    // nobody to close it.
    MsgBoxAnswerer answerer;
    answerer.answerNext(QStringLiteral("Confirm"));
    flow();
    return answerer.shownTexts();
}

QStringList addresses(const char *first, int count)
{
    QStringList list;
    const QStringList parts = QString::fromLatin1(first).split(QLatin1Char('.'));
    quint32 value = (parts[0].toUInt() << 24) | (parts[1].toUInt() << 16) | (parts[2].toUInt() << 8)
                    | parts[3].toUInt();
    for (int i = 0; i < count; ++i, ++value)
        list.append(QStringLiteral("%1.%2.%3.%4")
                        .arg(value >> 24)
                        .arg((value >> 16) & 0xff)
                        .arg((value >> 8) & 0xff)
                        .arg(value & 0xff));
    return list;
}

} // namespace

// Texts, limits and message wording are compared exactly, so a change of wording in the widget has
// to be made here too.
class TestIpsWid final : public QObject
{
    Q_OBJECT

private:
    // Finds a control by type and object name anywhere below the widget; a wrong name ends the run
    // through qFatal instead of returning null.
    template<typename T>
    static T *control(IpsWid &wid, const char *name)
    {
        T *child = wid.findChild<T *>(QLatin1String(name));
        if (!child)
            qFatal("no control %s", name);
        return child;
    }

    QStringList confirmRange(IpsWid &wid, const QString &start, const QString &end)
    {
        // The mode comes first because click() does nothing on a disabled button, and the range
        // inputs start disabled.
        control<QRadioButton>(wid, "radio_3")->click();
        control<QLineEdit>(wid, "startEdit")->setText(start);
        control<QLineEdit>(wid, "endEdit")->setText(end);
        return messagesOf([&] { control<QPushButton>(wid, "btn_2")->click(); });
    }

    // The file is read off the GUI thread; Import is enabled again once the
    // outcome is in place.
    QStringList importFile(IpsWid &wid, const QString &path)
    {
        // Import starts disabled in single address mode; without this click the later one would
        // have no effect.
        control<QRadioButton>(wid, "radio_1")->click();
        // The preset stands in for the user's choice in the file dialog and must be in place
        // before the click. A null path plays a cancelled dialog.
        FileDialog::presetNext(path);
        auto *importBtn = control<QPushButton>(wid, "exportBtn");
        // The wait sits inside the flow so that the answerer is still there when the worker's
        // outcome brings up a box.
        return messagesOf([&] {
            importBtn->click();
            // Unless the import is already over, the button must be disabled by the time click()
            // returns, or this wait would end at once. On a timeout the macro returns from the
            // lambda alone: the test is marked failed, but its remaining lines still run.
            QTRY_VERIFY_WITH_TIMEOUT(importBtn->isEnabled(), 30000);
        });
    }

    // Writes the bytes as they are: without QIODevice::Text no line ends are translated, which the
    // rows with "\r\n" and NUL depend on. The QFile closes on return, so the content is flushed
    // before the import opens it.
    QString writeFile(const QByteArray &bytes)
    {
        const QString path = dir->filePath(QStringLiteral("ips.txt"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write the address file");
        return path;
    }

    // Holds the address file of the current test. init() replaces it, which deletes the previous
    // directory and its content.
    QScopedPointer<QTemporaryDir> dir;

private slots:
    void init()
    {
        JobState::instance()->reset();
        // Set after the reset, so this list is what every test starts from.
        JobState::instance()->setIpList(previousList);
        // Drops a path that an earlier test queued but did not use, which would otherwise answer
        // the wrong dialog.
        FileDialog::clearPresets();
        dir.reset(new QTemporaryDir);
        QVERIFY(dir->isValid());
    }

    void startsInSingleAddressMode()
    {
        IpsWid wid;
        QCOMPARE(wid.objectName(), QStringLiteral("IpsWid"));
        QCOMPARE(wid.size(), QSize(519, 281));
        QCOMPARE(wid.font().family(), QStringLiteral("微软雅黑"));
        QCOMPARE(wid.font().pointSize(), 11);
        QCOMPARE(wid.layout()->contentsMargins().top(), 50);

        QVERIFY(control<QRadioButton>(wid, "radio_2")->isChecked());
        QVERIFY(!control<QRadioButton>(wid, "radio_1")->isChecked());
        QVERIFY(!control<QRadioButton>(wid, "radio_3")->isChecked());
        QCOMPARE(control<QLineEdit>(wid, "ipEdit")->text(), QStringLiteral("192.168.1.163"));
        QVERIFY(control<QLineEdit>(wid, "ipEdit")->isEnabled());
        QVERIFY(control<QPushButton>(wid, "btn_1")->isEnabled());
        QVERIFY(!control<QPushButton>(wid, "exportBtn")->isEnabled());
        QVERIFY(!control<QWidget>(wid, "widget")->isEnabled());
        QVERIFY(control<QLineEdit>(wid, "startEdit")->text().isEmpty());
        QVERIFY(control<QLineEdit>(wid, "endEdit")->text().isEmpty());
        // With neither validator nor mask the user can type anything, and it is left to Confirm to
        // refuse bad text with a message.
        for (const char *edit : {"ipEdit", "startEdit", "endEdit"}) {
            QVERIFY(!control<QLineEdit>(wid, edit)->validator());
            QVERIFY(control<QLineEdit>(wid, edit)->inputMask().isEmpty());
        }

        const QList<QPair<const char *, const char *>> texts
            = {{"radio_1", "IP Import"}, {"exportBtn", "Import"},           {"radio_2", "Single IP"},
               {"btn_1", "Confirm"},     {"radio_3", "IP scope selection"}, {"btn_2", "Confirm"}};
        // QAbstractButton is the common base of radio and push buttons, so one lookup covers both
        // kinds.
        for (const auto &text : texts)
            QCOMPARE(control<QAbstractButton>(wid, text.first)->text(), QLatin1String(text.second));
        QCOMPARE(control<QLabel>(wid, "label")->text(), QStringLiteral("Starting IP"));
        QCOMPARE(control<QLabel>(wid, "label_2")->text(), QStringLiteral("Ending IP"));
        // Showing the default address must not store it: the list changes on Confirm, not on
        // construction.
        QCOMPARE(JobState::instance()->ipList(), previousList);
    }

    // A row names the inputs its mode enables; the test expects every other input it checks to be
    // disabled.
    void radioButtonsPickTheInputs_data()
    {
        QTest::addColumn<QString>("radio");
        QTest::addColumn<QStringList>("enabled");
        QTest::newRow("import") << "radio_1" << QStringList {QStringLiteral("exportBtn")};
        QTest::newRow("single") << "radio_2"
                                << QStringList {QStringLiteral("ipEdit"), QStringLiteral("btn_1")};
        QTest::newRow("range") << "radio_3" << QStringList {QStringLiteral("widget")};
    }
    void radioButtonsPickTheInputs()
    {
        QFETCH(QString, radio);
        QFETCH(QStringList, enabled);
        IpsWid wid;
        // From every other mode, so that no input stays enabled from before.
        for (const char *from : {"radio_1", "radio_2", "radio_3"}) {
            control<QRadioButton>(wid, from)->click();
            // When both names are the same this clicks a button that is already checked, which
            // must leave it checked.
            control<QRadioButton>(wid, qPrintable(radio))->click();
            // Counting all three proves that the buttons exclude each other, which checking the
            // chosen one alone would not.
            int checkedCount = 0;
            for (const char *r : {"radio_1", "radio_2", "radio_3"})
                checkedCount += control<QRadioButton>(wid, r)->isChecked() ? 1 : 0;
            QCOMPARE(checkedCount, 1);
            QVERIFY(control<QRadioButton>(wid, qPrintable(radio))->isChecked());
            // For "radio_2" the expected states are exportBtn off, ipEdit on, btn_1 on and widget
            // off.
            for (const char *input : {"exportBtn", "ipEdit", "btn_1", "widget"})
                QCOMPARE(control<QWidget>(wid, input)->isEnabled(), enabled.contains(QLatin1String(input)));
        }
    }

    void singleAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain") << "192.168.1.163" << true;
        // A single address is stored as text, zeros included. A range differs: its list is
        // generated in plain form.
        QTest::newRow("leading zeros kept as typed") << "001.002.003.004" << true;
        QTest::newRow("limits") << "223.255.255.255" << true;
        QTest::newRow("broadcast") << "255.255.255.255" << false;
        // Typed text is not trimmed, unlike lines of an imported file, where white space around an
        // address is allowed.
        QTest::newRow("leading space") << " 192.168.1.1" << false;
        QTest::newRow("trailing space") << "192.168.1.1 " << false;
        QTest::newRow("number above 255") << "256.1.1.1" << false;
        QTest::newRow("three numbers") << "1.2.3" << false;
        QTest::newRow("five numbers") << "1.2.3.4.5" << false;
        // Three digits per number is the limit even when the value is small: "004" passes above,
        // "0004" does not.
        QTest::newRow("four digits") << "1.2.3.0004" << false;
        QTest::newRow("host name") << "pdu.local" << false;
        QTest::newRow("empty") << "" << false;
    }
    void singleAddress()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        IpsWid wid;
        control<QLineEdit>(wid, "ipEdit")->setText(text);
        const QStringList messages = messagesOf([&] { control<QPushButton>(wid, "btn_1")->click(); });
        if (accepted) {
            QCOMPARE(messages, QStringList());
            QCOMPARE(JobState::instance()->ipList(), QStringList {text});
        } else {
            // The message quotes the text unchanged, so for the empty row it starts with the space
            // before "isn't".
            QCOMPARE(messages, QStringList {text + QStringLiteral(" isn't IP address!!")});
            QCOMPARE(JobState::instance()->ipList(), previousList);
        }
    }

    void messageBoxBelongsToTheZone()
    {
        IpsWid wid;
        control<QLineEdit>(wid, "ipEdit")->setText(QStringLiteral("x"));
        MsgBoxAnswerer answerer;
        QWidget *parent = nullptr;
        // Reads the parent while the box is open; accept() then ends the modal call so that
        // click() can return.
        answerer.handleNext([&](QMessageBox *box) {
            parent = box->parentWidget();
            box->accept();
        });
        control<QPushButton>(wid, "btn_1")->click();
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(parent, &wid);
    }

    // A null message means success. The list column holds what JobState must contain afterwards,
    // which for most refusals is the list from init().
    void range_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("list");

        const QString none;
        QTest::newRow("equal bounds") << "10.0.0.5"
                                      << "10.0.0.5" << none << QStringList {QStringLiteral("10.0.0.5")};
        // Six addresses, 250 to 255, then four, 0 to 3 in the next block, make the 10 expected.
        QTest::newRow("across a byte") << "192.168.1.250"
                                       << "192.168.2.3" << none << addresses("192.168.1.250", 10);
        // Both bounds are included, so 250 to 255 gives six addresses.
        QTest::newRow("ends at the top") << "223.255.255.250"
                                         << "223.255.255.255" << none << addresses("223.255.255.250", 6);
        QTest::newRow("from the lowest") << "1.0.0.0"
                                         << "1.0.0.2" << none << addresses("1.0.0.0", 3);
        QTest::newRow("from zero") << "0.0.0.0"
                                   << "0.0.0.2"
                                   << "The start IP:0.0.0.0 isn't IP address!!" << previousList;
        QTest::newRow("to the broadcast address") << "223.255.255.250"
                                                  << "255.255.255.255"
                                                  << "255.255.255.255 isn't IP address!!" << previousList;
        // Bounds are read as decimal, never octal, and the list holds the plain form.
        QTest::newRow("leading zeros") << "010.000.000.008"
                                       << "010.0.0.011" << none << addresses("10.0.0.8", 4);
        // Both bounds are valid here but in the wrong order. Unlike the other refusals in this
        // table, this one leaves an empty list instead of the previous one.
        QTest::newRow("start above end") << "10.0.0.9"
                                         << "10.0.0.1"
                                         << "It is an error for generating IP address!!" << QStringList();
        // The leading space belongs to the quoted text, which makes it look like a space after the
        // colon.
        QTest::newRow("bad start") << " 10.0.0.1"
                                   << "10.0.0.3"
                                   << "The start IP: 10.0.0.1 isn't IP address!!" << previousList;
        // A bad end is quoted without the "The start IP:" prefix, so the wording tells the user
        // which bound to correct.
        QTest::newRow("bad end") << "10.0.0.1"
                                 << "10.0.0.256"
                                 << "10.0.0.256 isn't IP address!!" << previousList;
        // The start is judged first and ends the check, so just one box appears.
        QTest::newRow("both bad") << "a"
                                  << "b"
                                  << "The start IP:a isn't IP address!!" << previousList;
        QTest::newRow("empty bounds") << ""
                                      << ""
                                      << "The start IP: isn't IP address!!" << previousList;
    }
    void range()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, message);
        QFETCH(QStringList, list);
        IpsWid wid;
        const QStringList messages = confirmRange(wid, start, end);
        QCOMPARE(messages, message.isNull() ? QStringList() : QStringList {message});
        QCOMPARE(JobState::instance()->ipList(), list);
    }

    void rangeSizeLimit_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("count");
        QTest::newRow("one too many") << "10.0.0.0"
                                      << "10.1.0.0"
                                      << "65537";
        // 3758096383 - 16777216 + 1 = 3741319168. This is beyond a signed 32-bit int, so a count
        // kept in one would turn negative and could slip under the limit.
        QTest::newRow("every single-device address") << "1.0.0.0"
                                                     << "223.255.255.255"
                                                     << "3741319168";
        QTest::newRow("to the top") << "10.0.0.0"
                                    << "223.255.255.255"
                                    << "3590324224";
    }
    void rangeSizeLimit()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, count);
        IpsWid wid;
        const QStringList messages = confirmRange(wid, start, end);
        QCOMPARE(messages,
                 QStringList {
                     QStringLiteral("The IP list is too large: %1 addresses, at most 65536!!").arg(count)});
        // The range is refused as a whole: the list isn't cut off at 65536 entries.
        QCOMPARE(JobState::instance()->ipList(), previousList);
    }

    void rangeAtTheLimitIsAccepted()
    {
        IpsWid wid;
        QCOMPARE(confirmRange(wid, QStringLiteral("10.0.0.0"), QStringLiteral("10.0.255.255")),
                 QStringList());
        const QStringList list = JobState::instance()->ipList();
        QCOMPARE(list.size(), 65536);
        QCOMPARE(list.first(), QStringLiteral("10.0.0.0"));
        QCOMPARE(list.at(256), QStringLiteral("10.0.1.0"));
        QCOMPARE(list.last(), QStringLiteral("10.0.255.255"));
    }

    // A file is taken whole or not at all: in the rows with a message, good addresses before the
    // bad line are dropped and the previous list stays.
    void import_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("list");

        const QString none;
        const QStringList two = {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2")};
        QTest::newRow("duplicates skipped") << QByteArray("10.0.0.1\n10.0.0.1\n10.0.0.2\n") << none << two;
        QTest::newRow("windows line ends") << QByteArray("10.0.0.1\r\n10.0.0.2\r\n") << none << two;
        QTest::newRow("no final line end") << QByteArray("10.0.0.1\n10.0.0.2") << none << two;
        QTest::newRow("white space around") << QByteArray("  10.0.0.1\t\n 10.0.0.2 \r\n") << none << two;
        QTest::newRow("text after a NUL") << QByteArray("10.0.0.1\0junk\n10.0.0.2\n", 23) << none << two;
        // One device, however it is written; the first text stays as typed.
        QTest::newRow("same address written twice")
            << QByteArray("010.0.0.1\n10.0.0.2\n10.0.0.1\n10.000.0.02\n") << none
            << QStringList {QStringLiteral("010.0.0.1"), QStringLiteral("10.0.0.2")};
        // Length 9 takes in the literal's terminating NUL, so the 1048576 bytes of filler come
        // after it. They must neither make the line invalid nor disturb the reading of the next
        // one.
        QTest::newRow("text after a NUL on a long line")
            << (QByteArray("10.0.0.1", 9) + QByteArray(1 << 20, 'x') + "\n10.0.0.2\n") << none << two;
        // An empty file is a valid import of nothing: no box, and the previous list is replaced by
        // an empty one.
        QTest::newRow("empty file") << QByteArray() << none << QStringList();
        QTest::newRow("empty third line") << QByteArray("10.0.0.1\n10.0.0.2\n\n10.0.0.3\n")
                                          << QStringLiteral("3th， isn't IP address!!") << previousList;
        // The number is the line in the file, not the count of addresses kept: "router" is third
        // although the duplicate before it left one address.
        QTest::newRow("bad third line") << QByteArray("10.0.0.1\n10.0.0.1\nrouter\n10.0.0.3\n")
                                        << QStringLiteral("3th，router isn't IP address!!") << previousList;
        QTest::newRow("bad first line") << QByteArray("1.2.3\n10.0.0.1\n")
                                        << QStringLiteral("1th，1.2.3 isn't IP address!!") << previousList;
        // A message quotes a short, printable prefix of the line.
        QTest::newRow("one long line")
            << QByteArray(10 << 20, 'a')
            << QStringLiteral("1th，%1… isn't IP address!!").arg(QString(80, 'a')) << previousList;
        // Trimming would leave a valid address, but a line of 8 + 300 characters is too long to be
        // judged and is refused. The message still quotes the trimmed text.
        QTest::newRow("line longer than judged")
            << (QByteArray("10.0.0.1\n10.0.0.2") + QByteArray(300, ' ') + "\n")
            << QStringLiteral("2th，10.0.0.2 isn't IP address!!") << previousList;
        // The length keeps the NUL bytes in the data. The first line ends at the first "\n"; its
        // "\r" is trimmed, and the unprintable byte 0x89 is written out as the four characters
        // \x89.
        QTest::newRow("binary file") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)
                                     << QStringLiteral("1th，\\x89PNG isn't IP address!!") << previousList;
        // The escape character is likewise spelled out as \x1b in the message, while the printable
        // characters around it stay as they are.
        QTest::newRow("control characters")
            << QByteArray("10.0.0.1\n10.0.\x1b[2J0.2\n")
            << QStringLiteral("2th，10.0.\\x1b[2J0.2 isn't IP address!!") << previousList;
    }
    void import()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QFETCH(QStringList, list);
        IpsWid wid;
        const QStringList messages = importFile(wid, writeFile(content));
        // The dialog is replaced by the preset, but the caption and start directory the widget
        // asked for are recorded and can be checked.
        QCOMPARE(FileDialog::lastCaption(), QStringLiteral("IP txt File selection"));
        QCOMPARE(FileDialog::lastDirectory(), QStringLiteral("/"));
        QCOMPARE(messages, message.isNull() ? QStringList() : QStringList {message});
        QCOMPARE(JobState::instance()->ipList(), list);
    }

    // Reading ends at the first address too many: a bad line after it is
    // never reached.
    void importSizeLimit_data()
    {
        QTest::addColumn<int>("distinct");
        QTest::addColumn<int>("repeated");
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("accepted");
        // The file has 65536 + 100 lines, but the limit applies to distinct addresses, so all of
        // it is accepted.
        QTest::newRow("at the limit, duplicates not counted") << 65536 << 100 << QByteArray() << true;
        QTest::newRow("one too many") << 65537 << 0 << QByteArray() << false;
        QTest::newRow("far too many") << 70000 << 5 << QByteArray() << false;
        QTest::newRow("too many, then a bad line") << 65537 << 0 << QByteArray("router\n") << false;
    }
    void importSizeLimit()
    {
        QFETCH(int, distinct);
        QFETCH(int, repeated);
        QFETCH(QByteArray, tail);
        QFETCH(bool, accepted);
        const QStringList list = addresses("10.0.0.0", distinct);
        // join() puts line ends between the addresses and none after the last, so one is added;
        // otherwise the repeats or the tail would run into the last address.
        QByteArray content = list.join(QLatin1Char('\n')).toLatin1() + '\n';
        // Repeats the first addresses of the list, so repeated must not exceed distinct. Their
        // "\r\n" also mixes both kinds of line end in one file.
        for (int i = 0; i < repeated; ++i)
            content += list.at(i).toLatin1() + "\r\n";
        content += tail;
        IpsWid wid;
        const QStringList messages = importFile(wid, writeFile(content));
        if (accepted) {
            QCOMPARE(messages, QStringList());
            QCOMPARE(JobState::instance()->ipList(), list);
        } else {
            // Since reading stops early, the message gives no total, unlike the one for ranges,
            // where the count follows from the bounds.
            QCOMPARE(messages,
                     QStringList {QStringLiteral("The IP list is too large: more than 65536 addresses!!")});
            QCOMPARE(JobState::instance()->ipList(), previousList);
        }
    }

    // An empty name stands for the temporary directory itself, a path that exists but can't be
    // opened as a file.
    void unreadableFileIsReported_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing file") << "missing.txt";
        QTest::newRow("directory") << "";
    }
    void unreadableFileIsReported()
    {
        QFETCH(QString, name);
        const QString path = name.isEmpty() ? dir->path() : dir->filePath(name);
        IpsWid wid;
        // The path in the message must be exactly the one the chooser returned.
        QCOMPARE(importFile(wid, path), QStringList {QStringLiteral("Cannot open the file %1!!").arg(path)});
        QCOMPARE(JobState::instance()->ipList(), previousList);
    }

    void cancelledChooserChangesNothing()
    {
        IpsWid wid;
        // The null path acts as a cancelled dialog: no box may appear, and the button has to be
        // usable for the wait to end.
        QCOMPARE(importFile(wid, QString()), QStringList());
        QCOMPARE(JobState::instance()->ipList(), previousList);
    }
};

QTEST_MAIN(TestIpsWid)
#include "test_ipswid.moc"
