#include "testdirs.h"
#include "trustedkey.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The configure-time checks of the verification key and the digest salt, run
// through cmake's script mode exactly as the configure runs them.
class TestSigningSettings final : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString devKey() const { return TestDirs::sourceDir() + QStringLiteral("/keys/dev-signing-key.pub.pem"); }
    QString devSalt() const { return TestDirs::sourceDir() + QStringLiteral("/keys/dev-digest-salt"); }

    bool openssl(const QStringList &arguments, const QString &output)
    {
        QProcess process;
        process.start(QStringLiteral("openssl"), arguments + QStringList {QStringLiteral("-out"), output});
        return process.waitForFinished(60000) && process.exitCode() == 0;
    }

    void write(const QString &name, const QByteArray &bytes)
    {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        const QString rsa2048 = dir.filePath(QStringLiteral("rsa2048.pem"));
        QVERIFY(openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:2048")},
                        rsa2048));
        QVERIFY(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), rsa2048, QStringLiteral("-pubout")},
                        dir.filePath(QStringLiteral("rsa2048.pub.pem"))));
        const QString rsa1024 = dir.filePath(QStringLiteral("rsa1024.pem"));
        const QString ec = dir.filePath(QStringLiteral("ec.pem"));
        QVERIFY(openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:1024")},
                        rsa1024));
        QVERIFY(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), rsa1024, QStringLiteral("-pubout")},
                        dir.filePath(QStringLiteral("rsa1024.pub.pem"))));
        QVERIFY(openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256")},
                        ec));
        QVERIFY(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), ec, QStringLiteral("-pubout")},
                        dir.filePath(QStringLiteral("ec.pub.pem"))));
        write(QStringLiteral("salt-newline"), "PMdev-2026\n");
        write(QStringLiteral("salt-9"), "PMdev-202");
        write(QStringLiteral("salt-control"), "PMdev-202\t");
        write(QStringLiteral("salt-latin1"), "PMdev-202\xe9");
        write(QStringLiteral("salt-other"), "0123456789");
    }

    void configureCheck_data()
    {
        QTest::addColumn<QString>("key"); // a name in the temporary directory, or "dev"
        QTest::addColumn<QString>("salt");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::newRow("development pair") << "dev"
                                          << "dev"
                                          << "";
        QTest::newRow("another salt") << "dev"
                                      << "salt-other"
                                      << "";
        QTest::newRow("another key") << "rsa2048.pub.pem"
                                     << "dev"
                                     << "";
        QTest::newRow("1024-bit key") << "rsa1024.pub.pem"
                                      << "dev"
                                      << "not a 2048-bit RSA public key";
        QTest::newRow("EC key") << "ec.pub.pem"
                                << "dev"
                                << "not a 2048-bit RSA public key";
        QTest::newRow("private key") << "rsa1024.pem"
                                     << "dev"
                                     << "not a PEM public key";
        QTest::newRow("missing key") << "none.pem"
                                     << "dev"
                                     << "no such file";
        QTest::newRow("salt with line end") << "dev"
                                            << "salt-newline"
                                            << "exactly 10 bytes";
        QTest::newRow("9-byte salt") << "dev"
                                     << "salt-9"
                                     << "exactly 10 bytes";
        QTest::newRow("control byte") << "dev"
                                      << "salt-control"
                                      << "printable ASCII";
        QTest::newRow("non-ASCII byte") << "dev"
                                        << "salt-latin1"
                                        << "printable ASCII";
        QTest::newRow("missing salt") << "dev"
                                      << "none"
                                      << "no such file";
    }
    void configureCheck()
    {
        QFETCH(QString, key);
        QFETCH(QString, salt);
        QFETCH(QString, error);
        const QString header = dir.filePath(QStringLiteral("signingconfig.h"));
        QFile::remove(header);
        QProcess cmake;
        cmake.start(
            QStringLiteral(CMAKE_COMMAND),
            {QStringLiteral("-DKEY=") + (key == QLatin1String("dev") ? devKey() : dir.filePath(key)),
             QStringLiteral("-DSALT=") + (salt == QLatin1String("dev") ? devSalt() : dir.filePath(salt)),
             QStringLiteral("-DHEADER=") + header, QStringLiteral("-P"),
             TestDirs::sourceDir() + QStringLiteral("/keys/signing.cmake")});
        QVERIFY(cmake.waitForFinished(60000));
        const QString output = QString::fromUtf8(cmake.readAllStandardError()).simplified();
        if (error.isEmpty()) {
            QVERIFY2(cmake.exitCode() == 0, qPrintable(output));
            QFile generated(header);
            QVERIFY(generated.open(QIODevice::ReadOnly));
            const QByteArray text = generated.readAll();
            QVERIFY(text.contains("publicKeyBase64[] = \"MIIBIjAN"));
            // The development key is told by its fingerprint, which is openssl's.
            const QString keyFile = key == QLatin1String("dev") ? devKey() : dir.filePath(key);
            const QString fingerprint = TrustedKey::opensslFingerprint(keyFile);
            QCOMPARE(fingerprint.size(), 64);
            const QString status = QString::fromUtf8(cmake.readAllStandardOutput());
            QVERIFY2(status.contains(QStringLiteral("key SHA-256 ") + fingerprint), qPrintable(status));
            const bool development = key == QLatin1String("dev");
            QVERIFY2(text.contains(development ? "developmentKey = true;" : "developmentKey = false;"),
                     text.constData());
        } else {
            QVERIFY(cmake.exitCode() != 0);
            QVERIFY2(output.contains(error), qPrintable(output));
            QVERIFY(!QFile::exists(header));
        }
    }
};

QTEST_GUILESS_MAIN(TestSigningSettings)
#include "test_signingsettings.moc"
