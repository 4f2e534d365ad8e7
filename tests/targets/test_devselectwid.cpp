/*
 * Drives the DevSelectWid widget through its real child controls and compares the outcome with the
 * shared JobState record. init() supplies fresh settings and a reset record before a test builds
 * its widget, because the widget takes its type and initial credentials from them during
 * construction. The tests then set the type and the edits, press the button through clickOk(),
 * which also collects the message box texts, and read back the button text, the state of the edits
 * and the record. The same button switches between "Confirm", which locks the edits when nothing
 * is missing, and "Modify", which unlocks them.
 */
#include "core/run/jobstate.h"
#include "gui/targets/devselectwid.h"
#include "msgboxanswerer.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Children are reached by object name, so renaming a control in the widget breaks these tests even
// when its behaviour is unchanged.
class TestDevSelectWid final : public QObject
{
    Q_OBJECT

private:
    // Searches the whole child tree by type and object name. A missing control ends the program
    // through qFatal, so callers can use the result without a null check.
    template<typename T>
    static T *control(DevSelectWid &wid, const char *name)
    {
        T *child = wid.findChild<T *>(QLatin1String(name));
        if (!child)
            qFatal("no control %s", name);
        return child;
    }

    // Returning QSettings by value relies on guaranteed copy elision (C++17), as the class can be
    // neither copied nor moved.
    static QSettings settings() { return QSettings(QStringLiteral("Pellmore"), QStringLiteral("Pellmore")); }

    // Clicks the button with a "Confirm" ready for one box; returns what was shown.
    static QStringList clickOk(DevSelectWid &wid)
    {
        MsgBoxAnswerer answerer;
        // The answer has to be queued before the click, since a modal box keeps click() from
        // returning until it is closed. Callers also use this helper where no box is expected and
        // then compare with an empty list.
        answerer.answerNext(QStringLiteral("Confirm"));
        control<QPushButton>(wid, "okBtn")->click();
        return answerer.shownTexts();
    }

    // Reads both edits and stops the run if they differ, so one bool can stand for the pair.
    // isEnabled() is also false while an ancestor is disabled, so the result tells about the edits
    // themselves only while the widget is enabled.
    static bool editsEnabled(DevSelectWid &wid)
    {
        const bool user = control<QLineEdit>(wid, "userEdit")->isEnabled();
        const bool password = control<QLineEdit>(wid, "pwdEdit")->isEnabled();
        if (user != password)
            qFatal("the two credential edits disagree");
        return user;
    }

    // Each test reads and writes settings of its own, never the user's.
    QScopedPointer<QTemporaryDir> settingsDir;

private slots:
    // QtTest calls this before every test function and again before every data row, so rows can't
    // see each other's settings or record.
    void init()
    {
        // The new directory is created before reset() deletes the old one, together with the
        // settings the previous test wrote there.
        settingsDir.reset(new QTemporaryDir);
        QVERIFY(settingsDir->isValid());
        // setPath affects only QSettings objects created afterwards, so this must come before the
        // first widget or settings() call of the test.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir->path());
        // The system scope is redirected too, because QSettings falls back to it for keys the user
        // scope lacks. A value installed on the machine could otherwise appear in place of an
        // unset one.
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                           settingsDir->filePath(QStringLiteral("system")));
        // The record is a singleton that outlives each widget, so the type or credentials left by
        // one test would reach the next.
        JobState::instance()->reset();
    }

    void freshRecordStartsWithUpgradeSafely()
    {
        DevSelectWid wid;
        QCOMPARE(wid.objectName(), QStringLiteral("DevSelectWid"));
        QCOMPARE(wid.size(), QSize(550, 108));
        auto *box = control<QComboBox>(wid, "ChooseTypeBox");
        QCOMPARE(box->count(), 2);
        QCOMPARE(box->itemText(0), QStringLiteral("IP-PDU/MPDU"));
        QCOMPARE(box->itemText(1), QStringLiteral("UPGRADE SAFELY"));
        QCOMPARE(box->currentIndex(), 1);
        // Building the widget leaves the record and the box in agreement: both hold 1.
        QCOMPARE(JobState::instance()->devType(), 1);
        QVERIFY(editsEnabled(wid));
        QVERIFY(wid.isEnabled());

        QCOMPARE(control<QGroupBox>(wid, "groupBox")->title(),
                 QStringLiteral("Type Of Equipment Selection Zone"));
        QCOMPARE(control<QLabel>(wid, "label")->text(), QStringLiteral("Username"));
        QCOMPARE(control<QLabel>(wid, "label_2")->text(), QStringLiteral("Password"));
        QCOMPARE(control<QLabel>(wid, "label_3")->text(), QStringLiteral("Upgrade mode"));
        QCOMPARE(control<QPushButton>(wid, "okBtn")->text(), QStringLiteral("Confirm"));

        auto *pwd = control<QLineEdit>(wid, "pwdEdit");
        QCOMPARE(pwd->echoMode(), QLineEdit::Password);
        // 32767 is QLineEdit's own default, so this holds as long as the widget sets no shorter
        // limit.
        QCOMPARE(pwd->maxLength(), 32767);
        QVERIFY(pwd->inputMask().isEmpty());
        // Nothing reaches the record before a Confirm.
        QVERIFY(JobState::instance()->userName().isNull());
        // isNull() is stricter than isEmpty(): even an empty, non-null string written during
        // construction would fail here.
        QVERIFY(JobState::instance()->password().isNull());
    }

    void controlGeometry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("label_3") << "label_3" << QRect(10, 35, 141, 20);
        QTest::newRow("ChooseTypeBox") << "ChooseTypeBox" << QRect(10, 70, 171, 26);
        QTest::newRow("label") << "label" << QRect(209, 35, 100, 20);
        QTest::newRow("userEdit") << "userEdit" << QRect(315, 32, 150, 25);
        QTest::newRow("label_2") << "label_2" << QRect(209, 68, 100, 20);
        QTest::newRow("pwdEdit") << "pwdEdit" << QRect(315, 66, 150, 25);
        QTest::newRow("okBtn") << "okBtn" << QRect(471, 36, 69, 50);
    }
    // Looks controls up as plain QWidget, so one body serves labels, edits, the box and the
    // button. The rectangles are relative to the parent, which is why the parent is checked to be
    // "groupBox" first.
    void controlGeometry()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        DevSelectWid wid;
        QWidget *child = control<QWidget>(wid, qPrintable(name));
        QCOMPARE(child->parentWidget()->objectName(), QStringLiteral("groupBox"));
        QCOMPARE(child->geometry(), geometry);
    }

    // A null QString means the key is not written at all, which differs from writing an empty
    // value. "only the user" shows that the two keys fall back to their defaults independently.
    void initialCredentialsComeFromSettings_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("shownUser");
        QTest::addColumn<QString>("shownPassword");
        QTest::newRow("unset") << QString() << QString() << "admin"
                               << "tamsk";
        QTest::newRow("set") << "operator"
                             << "s3cret"
                             << "operator"
                             << "s3cret";
        QTest::newRow("only the user") << "operator" << QString() << "operator"
                                       << "tamsk";
    }
    void initialCredentialsComeFromSettings()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, shownUser);
        QFETCH(QString, shownPassword);
        {
            // The inner scope destroys the settings object, which writes out pending changes,
            // before the widget is built.
            QSettings s = settings();
            if (!user.isNull())
                s.setValue(QStringLiteral("device/defaultUser"), user);
            if (!password.isNull())
                s.setValue(QStringLiteral("device/defaultPassword"), password);
        }
        DevSelectWid wid;
        QCOMPARE(control<QLineEdit>(wid, "userEdit")->text(), shownUser);
        QCOMPARE(control<QLineEdit>(wid, "pwdEdit")->text(), shownPassword);
    }

    void typedCredentialsAreNeverSaved()
    {
        {
            // The first widget is destroyed at the end of this scope, so credentials saved by its
            // destructor would be caught as well as those saved by Confirm.
            DevSelectWid wid;
            control<QLineEdit>(wid, "userEdit")->setText(QStringLiteral("root"));
            control<QLineEdit>(wid, "pwdEdit")->setText(QStringLiteral("typed"));
            QCOMPARE(clickOk(wid), QStringList());
            QCOMPARE(JobState::instance()->password(), QStringLiteral("typed"));
        }
        // allKeys() includes keys from the fallback locations, so this also depends on init()
        // having redirected the system scope.
        QVERIFY(settings().allKeys().isEmpty());
        DevSelectWid again;
        QCOMPARE(control<QLineEdit>(again, "pwdEdit")->text(), QStringLiteral("tamsk"));
    }

    // The type is put in the record before the widget exists. Construction must adopt it rather
    // than write back its usual 1, and must disable the edits, as type 0 takes no login.
    void recordWithTypeZero()
    {
        JobState::instance()->setDevType(0);
        DevSelectWid wid;
        QCOMPARE(control<QComboBox>(wid, "ChooseTypeBox")->currentIndex(), 0);
        QCOMPARE(JobState::instance()->devType(), 0);
        QVERIFY(!editsEnabled(wid));
    }

    void confirm_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("stored");

        // A null message stands for "no box expected"; confirm() tests it with isNull().
        const QString none;
        QTest::newRow("both filled") << 1 << "admin"
                                     << "tamsk" << none << true;
        // Credentials are stored untrimmed: " user " reaches the record with both of its spaces.
        QTest::newRow("spaces kept") << 1 << " user "
                                     << "  pass word  " << none << true;
        QTest::newRow("empty user") << 1 << ""
                                    << "tamsk"
                                    << "Username is empty，please re-enter!!" << false;
        QTest::newRow("empty password") << 1 << "admin"
                                        << ""
                                        << "Password is empty，please re-enter!!" << false;
        // With both edits empty the password is the one complained about, and just one box
        // appears.
        QTest::newRow("both empty") << 1 << ""
                                    << ""
                                    << "Password is empty，please re-enter!!" << false;
        // Type 0 skips the checks and stores nothing, yet Confirm still locks the zone, whatever
        // the edits contain.
        QTest::newRow("no login type, empty edits") << 0 << ""
                                                    << "" << none << false;
        QTest::newRow("no login type, filled edits") << 0 << "admin"
                                                     << "tamsk" << none << false;
    }
    void confirm()
    {
        QFETCH(int, type);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, message);
        QFETCH(bool, stored);
        // Known earlier values make "not stored" visible: a refused or skipped store must leave
        // exactly these, not empty strings.
        JobState::instance()->setCredentials(QStringLiteral("before"), QStringLiteral("earlier"));
        DevSelectWid wid;
        control<QComboBox>(wid, "ChooseTypeBox")->setCurrentIndex(type);
        // setText works on disabled edits too, so the type 0 rows can fill them after the type has
        // disabled them.
        control<QLineEdit>(wid, "userEdit")->setText(user);
        control<QLineEdit>(wid, "pwdEdit")->setText(password);

        QCOMPARE(clickOk(wid), message.isNull() ? QStringList() : QStringList {message});
        // No message means that Confirm went through and the button now reads "Modify". For "empty
        // user" a message is expected, so the button stays "Confirm" and the edits stay open for
        // correction.
        const bool locked = message.isNull();
        QCOMPARE(control<QPushButton>(wid, "okBtn")->text(),
                 locked ? QStringLiteral("Modify") : QStringLiteral("Confirm"));
        QCOMPARE(editsEnabled(wid), !locked && type != 0);
        QCOMPARE(JobState::instance()->userName(), stored ? user : QStringLiteral("before"));
        QCOMPARE(JobState::instance()->password(), stored ? password : QStringLiteral("earlier"));
        // The type follows the box by itself, so it is in the record even when Confirm was
        // refused.
        QCOMPARE(JobState::instance()->devType(), type);
    }

    void modifyUnlocksWhateverTheType_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("no login type") << 0;
        QTest::newRow("login type") << 1;
    }
    // The first click locks and the second unlocks. For type 0 the edits were disabled even before
    // the first click, so Modify opens edits that the type alone would keep closed.
    void modifyUnlocksWhateverTheType()
    {
        QFETCH(int, type);
        DevSelectWid wid;
        control<QComboBox>(wid, "ChooseTypeBox")->setCurrentIndex(type);
        // No text is typed here: for type 1 the default credentials already fill the edits, so the
        // check passes without a box.
        QCOMPARE(clickOk(wid), QStringList());
        QVERIFY(!editsEnabled(wid));
        QCOMPARE(clickOk(wid), QStringList());
        QCOMPARE(control<QPushButton>(wid, "okBtn")->text(), QStringLiteral("Confirm"));
        QVERIFY(editsEnabled(wid));
        // Unlocked again, the next Confirm checks and stores once more.
        control<QLineEdit>(wid, "pwdEdit")->setText(QStringLiteral("second"));
        QCOMPARE(clickOk(wid), QStringList());
        QCOMPARE(control<QPushButton>(wid, "okBtn")->text(), QStringLiteral("Modify"));
        // Type 0 still stores nothing after being unlocked, so the password remains as init() left
        // it. QString() compares equal to an empty string, null or not.
        QCOMPARE(JobState::instance()->password(), type == 1 ? QStringLiteral("second") : QString());
    }

    void typeChangeAloneSetsTheEdits()
    {
        DevSelectWid wid;
        auto *box = control<QComboBox>(wid, "ChooseTypeBox");
        // setCurrentIndex emits currentIndexChanged but not activated, so the widget must react to
        // a change made by code, not just to a choice by the user.
        box->setCurrentIndex(0);
        QCOMPARE(JobState::instance()->devType(), 0);
        QVERIFY(!editsEnabled(wid));
        QCOMPARE(control<QPushButton>(wid, "okBtn")->text(), QStringLiteral("Confirm"));
        box->setCurrentIndex(1);
        QCOMPARE(JobState::instance()->devType(), 1);
        QVERIFY(editsEnabled(wid));

        // Locked by a Confirm, the edits still follow a type change.
        QCOMPARE(clickOk(wid), QStringList());
        QVERIFY(!editsEnabled(wid));
        // Setting the index the box already has would emit no change, so the test goes to 0 and
        // back to 1.
        box->setCurrentIndex(0);
        box->setCurrentIndex(1);
        QVERIFY(editsEnabled(wid));
        QCOMPARE(control<QPushButton>(wid, "okBtn")->text(), QStringLiteral("Modify"));
    }

    void lockedWhileRunning()
    {
        DevSelectWid wid;
        QCOMPARE(clickOk(wid), QStringList());
        QVERIFY(!editsEnabled(wid));
        JobState::instance()->beginRun();
        // QTRY_VERIFY keeps the event loop running while it waits, so the widget may react to the
        // run's start through a queued signal.
        QTRY_VERIFY(!wid.isEnabled());
        QVERIFY(!control<QPushButton>(wid, "okBtn")->isEnabled());
        JobState::instance()->finishRun(QStringLiteral("done"));
        QTRY_VERIFY(wid.isEnabled());
        // Back as it was: the button usable, the locked edits still locked.
        QVERIFY(control<QPushButton>(wid, "okBtn")->isEnabled());
        // Qt remembers a child's own disabled state, so enabling the whole widget again must not
        // open edits that a Confirm had locked.
        QVERIFY(!editsEnabled(wid));
    }

    void messageBoxBelongsToTheZone()
    {
        DevSelectWid wid;
        // An empty user with the default password still in place is enough to bring up one box.
        control<QLineEdit>(wid, "userEdit")->clear();
        MsgBoxAnswerer answerer;
        QWidget *parent = nullptr;
        // The handler notes the parent while the box still exists, then closes it so that the
        // modal call can return.
        answerer.handleNext([&](QMessageBox *box) {
            parent = box->parentWidget();
            box->accept();
        });
        control<QPushButton>(wid, "okBtn")->click();
        // Checked before the parent, so a box that never appeared is reported as such and not as a
        // wrong parent.
        QTRY_VERIFY(answerer.allAnswered());
        QCOMPARE(parent, &wid);
    }
};

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestDevSelectWid)
#include "test_devselectwid.moc"
