#include "core/package/packagecheck.h"
#include "packagefixture.h"
#include "testdirs.h"

#include <QTemporaryDir>
#include <QtTest>

class TestPellmoreSign final : public QObject
{
    Q_OBJECT

    QTemporaryDir keys;
    QString firmware;

    QString keyPath(const QString &name) const { return keys.filePath(name); }

    int sign(const QStringList &arguments, QByteArray *out = nullptr, QByteArray *err = nullptr)
    {
        return PackageFixture::run(TestDirs::tool(QStringLiteral("pellmore-sign")), arguments, out, err);
    }

    int openssl(const QStringList &arguments, QByteArray *out = nullptr)
    {
        return PackageFixture::run(QStringLiteral("openssl"), arguments, out);
    }

private slots:
    void initTestCase()
    {
        if (!PackageFixture::buildTrustsDevKey())
            QSKIP("the build trusts another key than keys/dev-signing-key.pub.pem");
        QVERIFY(keys.isValid());
        const QString dev = PackageFixture::devPrivateKey();
        QCOMPARE(openssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                          QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:1024"),
                          QStringLiteral("-out"), keyPath(QStringLiteral("rsa1024.pem"))}),
                 0);
        QCOMPARE(openssl({QStringLiteral("pkey"), QStringLiteral("-in"), dev, QStringLiteral("-aes256"),
                          QStringLiteral("-passout"), QStringLiteral("pass:secret"), QStringLiteral("-out"),
                          keyPath(QStringLiteral("encrypted.pem"))}),
                 0);
        QCOMPARE(openssl({QStringLiteral("rsa"), QStringLiteral("-in"), dev, QStringLiteral("-traditional"),
                          QStringLiteral("-out"), keyPath(QStringLiteral("pkcs1.pem"))}),
                 0);
        firmware = keyPath(QStringLiteral("fw.img"));
        QVERIFY(PackageFixture::write(firmware, PackageFixture::payload(5000)));
        QVERIFY(PackageFixture::write(keyPath(QStringLiteral("empty.img")), QByteArray()));
    }

    void refuses_data()
    {
        // Split at blanks; KEYS/ is this test's key folder, DEV the development key,
        // FW a 5000-byte firmware, OUT the package that must not appear.
        QTest::addColumn<QString>("commandLine");
        QTest::addColumn<QString>("reason");
        const QString fifty = QStringLiteral("&") + QString(47, QLatin1Char('x')) + QStringLiteral("&&");
        QTest::newRow("no leading &") << "--key DEV --trailer A1&B2&& --output OUT FW"
                                      << "begin with";
        QTest::newRow("four &") << "--key DEV --trailer &A&B&C& --output OUT FW"
                                << "exactly three";
        QTest::newRow("two &") << "--key DEV --trailer &AB& --output OUT FW"
                               << "exactly three";
        QTest::newRow("empty first field") << "--key DEV --trailer &&B& --output OUT FW"
                                           << "first field";
        QTest::newRow("50 bytes") << QString(QStringLiteral("--key DEV --trailer ") + fifty
                                             + QStringLiteral(" --output OUT FW"))
                                  << "at most 49";
        QTest::newRow("last byte read as chip") << "--key DEV --trailer &A&B&x --output OUT FW"
                                                << "needs --chip";
        QTest::newRow("chip g") << "--key DEV --trailer &A&B& --chip g --output OUT FW"
                                << "one hexadecimal digit";
        QTest::newRow("chip 12") << "--key DEV --trailer &A&B& --chip 12 --output OUT FW"
                                 << "one hexadecimal digit";
        QTest::newRow("empty firmware") << "--key DEV --trailer &A&B& --output OUT KEYS/empty.img"
                                        << "is empty";
        QTest::newRow("missing firmware") << "--key DEV --trailer &A&B& --output OUT KEYS/none.img"
                                          << "is empty";
        QTest::newRow("missing key") << "--key KEYS/none.pem --trailer &A&B& --output OUT FW"
                                     << "cannot read the key";
        QTest::newRow("public key") << "--key DEV.pub --trailer &A&B& --output OUT FW"
                                    << "not a PEM RSA private key";
        QTest::newRow("1024-bit key") << "--key KEYS/rsa1024.pem --trailer &A&B& --output OUT FW"
                                      << "has 1024 bits";
        QTest::newRow("encrypted key") << "--key KEYS/encrypted.pem --trailer &A&B& --output OUT FW"
                                       << "encrypted";
        QTest::newRow("no key") << "--trailer &A&B& --output OUT FW"
                                << "--key is missing";
        QTest::newRow("no output") << "--key DEV --trailer &A&B& FW"
                                   << "--output is missing";
        QTest::newRow("two firmware files") << "--key DEV --trailer &A&B& --output OUT FW FW"
                                            << "exactly one FIRMWARE";
        QTest::newRow("verify with signing options") << "--key DEV --verify OUT"
                                                     << "--verify takes only";
        QTest::newRow("unknown option") << "--force --key DEV --trailer &A&B& --output OUT FW"
                                        << "force";
    }
    void refuses()
    {
        QFETCH(QString, commandLine);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString output = dir.filePath(QStringLiteral("out.bin"));
        QStringList arguments = QProcess::splitCommand(commandLine);
        for (QString &argument : arguments) {
            if (argument == QLatin1String("DEV"))
                argument = PackageFixture::devPrivateKey();
            else if (argument == QLatin1String("DEV.pub"))
                argument = PackageFixture::devPublicKey();
            else if (argument == QLatin1String("FW"))
                argument = firmware;
            else if (argument == QLatin1String("OUT"))
                argument = output;
            else if (argument.startsWith(QLatin1String("KEYS/")))
                argument = keyPath(argument.mid(5));
        }

        QByteArray out;
        QByteArray err;
        QCOMPARE(sign(arguments, &out, &err), 1);
        QVERIFY2(out.isEmpty(), out.constData());
        QVERIFY2(err.startsWith("pellmore-sign: ") && err.count('\n') == 1, err.constData());
        QVERIFY2(err.contains(reason.toUtf8()), err.constData());
        QVERIFY(!QFile::exists(output));
    }

    void neverOverwrites()
    {
        QTemporaryDir dir;
        const QString package = dir.filePath(QStringLiteral("fw.bin"));
        QVERIFY(PackageFixture::write(package, "keep me"));
        QByteArray err;
        QCOMPARE(sign({QStringLiteral("--key"), PackageFixture::devPrivateKey(), QStringLiteral("--trailer"),
                       QStringLiteral("&A&B&"), QStringLiteral("--output"), package, firmware},
                      nullptr, &err),
                 1);
        QVERIFY2(err.contains("already exists"), err.constData());
        QCOMPARE(PackageCheck::readFile(package), QByteArray("keep me"));
    }

    // Layout of what the tool writes, the tool's own verdict on it, and openssl
    // verifying its signature over the independently computed digest text.
    void signsWhatTheCheckAndOpensslAccept_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("trailer");
        QTest::addColumn<QString>("chip");
        QTest::newRow("pkcs8, chip 1") << "dev"
                                       << "&PDU&v1.8&"
                                       << "1";
        QTest::newRow("pkcs8, no chip") << "dev"
                                        << "&PDU&&"
                                        << "";
        QTest::newRow("pkcs1, chip B, open end") << "pkcs1.pem"
                                                 << "&PDU&v1.8&rc"
                                                 << "B";
    }
    void signsWhatTheCheckAndOpensslAccept()
    {
        QFETCH(QString, key);
        QFETCH(QString, trailer);
        QFETCH(QString, chip);
        QTemporaryDir dir;
        const QString package = dir.filePath(QStringLiteral("fw.bin"));
        QStringList arguments {QStringLiteral("--key"),
                               key == QLatin1String("dev") ? PackageFixture::devPrivateKey() : keyPath(key),
                               QStringLiteral("--trailer"),
                               trailer,
                               QStringLiteral("--output"),
                               package,
                               firmware};
        if (!chip.isEmpty())
            arguments << QStringLiteral("--chip") << chip;
        QByteArray out;
        QByteArray err;
        QCOMPARE(sign(arguments, &out, &err), 0);
        QVERIFY2(out.isEmpty() && err.isEmpty(), err.constData());

        const QByteArray payload = PackageCheck::readFile(firmware);
        const QByteArray bytes = PackageCheck::readFile(package);
        const QByteArray ending = trailer.toLatin1() + chip.toLatin1();
        QCOMPARE(bytes.size(), payload.size() + 512 + ending.size());
        QVERIFY(bytes.startsWith(payload));
        QVERIFY(bytes.endsWith(ending));
        const QByteArray signatureText = bytes.mid(payload.size(), 512);
        QVERIFY(PackageCheck::isLowercaseHex(signatureText));

        QCOMPARE(sign({QStringLiteral("--verify"), package}, &out), 0);
        QCOMPARE(out, QByteArray("accepted\n"));

        const QString digestFile = dir.filePath(QStringLiteral("digest.txt"));
        const QString signatureFile = dir.filePath(QStringLiteral("signature.bin"));
        QVERIFY(PackageFixture::write(digestFile, PackageFixture::referenceDigest(payload)));
        QVERIFY(PackageFixture::write(signatureFile, QByteArray::fromHex(signatureText)));
        QCOMPARE(
            openssl({QStringLiteral("dgst"), QStringLiteral("-md5"), QStringLiteral("-verify"),
                     PackageFixture::devPublicKey(), QStringLiteral("-signature"), signatureFile, digestFile},
                    &out),
            0);
        QCOMPARE(out.trimmed(), QByteArray("Verified OK"));
    }

    void verifyNamesTheFailedStep()
    {
        QTemporaryDir dir;
        const QString package = dir.filePath(QStringLiteral("fw.bin"));
        QByteArray bytes = PackageFixture::package(PackageFixture::payload(2000));
        bytes[10] = char(bytes.at(10) ^ 0x40);
        QVERIFY(PackageFixture::write(package, bytes));
        QByteArray out;
        QCOMPARE(sign({QStringLiteral("--verify"), package}, &out), 1);
        QVERIFY2(out.startsWith("rejected: verifySignature") && out.count('\n') == 1, out.constData());

        QCOMPARE(sign({QStringLiteral("--verify"), dir.filePath(QStringLiteral("none.bin"))}, &out), 1);
        QVERIFY2(out.startsWith("rejected: readFile"), out.constData());
    }

    void helpShowsAnExample()
    {
        QByteArray out;
        QCOMPARE(sign({QStringLiteral("--help")}, &out), 0);
        QVERIFY(out.contains("Example:"));
        QVERIFY(out.contains("--verify"));
    }
};

QTEST_GUILESS_MAIN(TestPellmoreSign)
#include "test_pellmoresign.moc"
