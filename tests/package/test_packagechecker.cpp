#include "app/jobstate.h"
#include "msgboxanswerer.h"
#include "packagefixture.h"
#include "upgrade/packagechecker.h"

#include <QTemporaryDir>
#include <QTranslator>
#include <QWidget>
#include <QtTest>

// Records what is looked up for translation and translates nothing.
class RecordingTranslator final : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char * = nullptr,
                      int = -1) const override
    {
        lookups << QString::fromLatin1(context) + QLatin1Char('|') + QString::fromLatin1(sourceText);
        return QString();
    }
    bool isEmpty() const override { return false; }
    mutable QStringList lookups;
};

class TestPackageChecker final : public QObject
{
    Q_OBJECT

private slots:
    void init() { JobState::instance()->reset(); }

    void checkFile_data()
    {
        QTest::addColumn<int>("devType");
        QTest::addColumn<QString>("text"); // FILE: a file written from `content`
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message"); // empty: accepted without a message

        const QByteArray valid = PackageFixture::package(PackageFixture::payload(3000), "&A1&B2&", "1");
        QByteArray tampered = valid;
        tampered[0] = char(tampered.at(0) ^ 0x01);

        QTest::newRow("empty field") << 1 << "" << QByteArray() << "Please select the upgrade file ";
        QTest::newRow("empty field, IP-PDU") << 0 << "" << QByteArray() << "Please select the upgrade file ";
        QTest::newRow("upper-case BIN")
            << 1 << "/x/FIRMWARE.BIN" << QByteArray() << "Upgrade file format error!, please re-select";
        QTest::newRow("upper-case BIN, IP-PDU")
            << 0 << "/x/FIRMWARE.BIN" << QByteArray() << "Upgrade file format error!, please re-select";
        QTest::newRow("IP-PDU never opens the file") << 0 << "/nonexistent/fw.bin" << QByteArray() << "";
        QTest::newRow("valid package") << 1 << "FILE" << valid << "";
        QTest::newRow("tampered package")
            << 1 << "FILE" << tampered << "Upgrade file content error!, please re-select";
        QTest::newRow("missing package")
            << 1 << "/nonexistent/fw.bin" << QByteArray() << "Upgrade file content error!, please re-select";
    }
    void checkFile()
    {
        QFETCH(int, devType);
        QFETCH(QString, text);
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        if (text == QLatin1String("FILE") && !PackageFixture::buildTrustsDevKey())
            QSKIP("the build trusts another key than keys/dev-signing-key.pub.pem");

        QTemporaryDir dir;
        if (text == QLatin1String("FILE")) {
            text = dir.filePath(QStringLiteral("fw.bin"));
            QVERIFY(PackageFixture::write(text, content));
        }
        const QString previous = QStringLiteral("/earlier/choice.bin");
        JobState::instance()->setDevType(devType);
        JobState::instance()->setFilePath(previous);

        QWidget panel;
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        const bool accepted = PackageChecker::checkFile(&panel, text);

        if (message.isEmpty()) {
            QVERIFY(accepted);
            QVERIFY(answerer.shownTexts().isEmpty());
            QCOMPARE(JobState::instance()->filePath(), text);
        } else {
            QVERIFY(!accepted);
            QTRY_VERIFY(answerer.allAnswered());
            QCOMPARE(answerer.shownTexts(), QStringList {message});
            QCOMPARE(JobState::instance()->filePath(), previous);
        }
    }

    void messagesUseTheUpgradePanelsContext()
    {
        RecordingTranslator translator;
        QVERIFY(QCoreApplication::installTranslator(&translator));
        MsgBoxAnswerer answerer;
        answerer.answerNext(QStringLiteral("Confirm"));
        QVERIFY(!PackageChecker::checkFile(nullptr, QStringLiteral("/x/FIRMWARE.BIN")));
        QCoreApplication::removeTranslator(&translator);
        QVERIFY(translator.lookups.contains(
            QStringLiteral("UpgradeWid|Upgrade file format error!, please re-select")));
    }
};

QTEST_MAIN(TestPackageChecker)
#include "test_packagechecker.moc"
