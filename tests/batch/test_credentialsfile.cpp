/*
 * Feeds in-memory credentials files to CredentialsFile::parse and compares what it reads, or the
 * error text it gives, with fixed expectations. Data rows are built by joining two shared blocks
 * of text, one of logins and one of an SNMP v3 section, and by editing copies of them. Accepted
 * input is checked through the password and profile maps; refused input through the exact message
 * with its line number. Both forms of parse, with and without the profile map, are run on the
 * plain and the refused rows and have to agree.
 */
#include "cli/credentialsfile.h"

#include <QtTest>

namespace {

// Every secret of the files below; none may turn up in an error.
const QStringList Secrets {QStringLiteral("s3cret-login"), QStringLiteral("c0mmunity-Q9"),
                           QStringLiteral("auth-k3y-Z1"), QStringLiteral("priv-k3y-Z2"),
                           QStringLiteral("sh0rt")};

const QByteArray Logins = "# the fleet's logins\nadmin:s3cret-login\n";
const QByteArray V3Section = "[snmp lab]\nversion = 3\nuser = monitor\nauth = SHA-256\n"
                             "auth_key = auth-k3y-Z1\npriv = AES\npriv_key = priv-k3y-Z2\n";

// text as UTF-16 after its byte order mark, as Windows PowerShell writes it.
QByteArray utf16(const QByteArray &text, bool bigEndian)
{
    // The mark is written as raw bytes because it isn't part of text: FE FF announces high byte
    // first, FF FE low byte first.
    QByteArray bytes = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    // Iterating a QString gives UTF-16 code units, so a character beyond U+FFFF would come out as
    // its surrogate pair with no extra work. For U+00E9, high is 00 and low is E9: the bytes are
    // E9 00 in little endian and 00 E9 in big endian.
    for (const QChar c : QString::fromUtf8(text)) {
        const char high = char(c.unicode() >> 8), low = char(c.unicode() & 0xFF);
        bytes.append(bigEndian ? high : low).append(bigEndian ? low : high);
    }
    return bytes;
}

// What V3Section has to parse to. The port isn't set, so comparing with this also checks that a
// section without a port line keeps SnmpProfile's default.
SnmpProfile v3Profile()
{
    SnmpProfile profile;
    profile.version = SnmpProfile::Version::V3;
    profile.user = QStringLiteral("monitor");
    profile.auth = SnmpProfile::Auth::Sha256;
    profile.authPassphrase = QStringLiteral("auth-k3y-Z1");
    profile.privPassphrase = QStringLiteral("priv-k3y-Z2");
    return profile;
}

// The fields a file sets, in one text to compare.
QString fields(const SnmpProfile &profile)
{
    // The six texts go in with one call, so a marker inside one of them isn't replaced by the
    // next. The port follows in a second call that fills the lowest marker left, %7; a test value
    // containing something like %1 would take the port instead.
    return QStringLiteral("%1 community=%2 user=%3 auth=%4 auth_key=%5 priv_key=%6 port=%7")
        .arg(profile.version == SnmpProfile::Version::V3 ? QStringLiteral("3") : QStringLiteral("2c"),
             profile.community, profile.user, SnmpProfile::authName(profile.auth), profile.authPassphrase,
             profile.privPassphrase)
        .arg(profile.port);
}

} // namespace

// The logins and SNMP profiles of pellmore-batch's --credentials file.
class TestCredentialsFile final : public QObject
{
    Q_OBJECT

private slots:
    void readsProfiles_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("users");
        // Entries have to be in sorted order, since the test sorts what it read before comparing:
        // "lab: " comes before "plain: ".
        QTest::addColumn<QStringList>("profiles"); // "NAME: fields"

        QTest::newRow("logins only") << Logins << QStringList {"admin"} << QStringList();
        QTest::newRow("v3 after the logins")
            << Logins + V3Section << QStringList {"admin"} << QStringList {"lab: " + fields(v3Profile())};
        SnmpProfile sha = v3Profile();
        sha.auth = SnmpProfile::Auth::Sha;
        sha.port = 1161;
        // The lower-case "sha" and "aes" have to be accepted as well, and a file may hold profiles
        // without any login.
        QTest::newRow("v3 with SHA, a port, spaces, comments and CRLF")
            << QByteArray("[snmp lab]\r\n  version=3\r\n# a comment\r\n\r\nuser =  monitor \r\nauth = sha\r\n"
                          "auth_key = auth-k3y-Z1\r\npriv = aes\r\npriv_key = priv-k3y-Z2\r\nport = 1161\r\n")
            << QStringList() << QStringList {"lab: " + fields(sha)};
        // Only the community is set: the version and port expected for the 2c section are those of
        // a default SnmpProfile.
        SnmpProfile plain;
        plain.community = QStringLiteral("c0mmunity-Q9 # part of it");
        QTest::newRow("v2c: a '#' inside a value is part of it")
            << Logins + V3Section + "[snmp plain]\nversion = 2c\ncommunity = c0mmunity-Q9 # part of it\n"
            << QStringList {"admin"}
            << QStringList {"lab: " + fields(v3Profile()), "plain: " + fields(plain)};
    }
    void readsProfiles()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, users);
        QFETCH(QStringList, profiles);
        QHash<QString, QString> passwords;
        QHash<QString, SnmpProfile> snmpProfiles;
        QString error;
        QVERIFY2(CredentialsFile::parse(bytes, QStringLiteral("creds"), &passwords, &snmpProfiles, &error),
                 qPrintable(error));
        // QHash returns its keys in no fixed order, so they are sorted before the comparison.
        QStringList readUsers = passwords.keys();
        readUsers.sort();
        QCOMPARE(readUsers, users);
        // A row that lists users therefore needs admin among them, with this password.
        if (!users.isEmpty())
            QCOMPARE(passwords.value(QStringLiteral("admin")), QStringLiteral("s3cret-login"));
        QStringList read;
        for (auto it = snmpProfiles.cbegin(); it != snmpProfiles.cend(); ++it)
            read << it.key() + ": " + fields(*it);
        read.sort();
        QCOMPARE(read, profiles);

        // The older form reads the same logins and leaves the profiles out.
        QHash<QString, QString> loginsOnly;
        // Goes into a fresh map, so the comparison can't pass on entries left by the first call.
        QVERIFY(CredentialsFile::parse(bytes, QStringLiteral("creds"), &loginsOnly, &error));
        QCOMPARE(loginsOnly, passwords);
    }

    // Windows' editors and shells write the file in UTF-16 or with a byte
    // order mark; the logins and profiles read the same as in plain UTF-8.
    void readsWhatWindowsWrites_data()
    {
        QTest::addColumn<QByteArray>("bytes");

        // The escapes are the UTF-8 bytes of U+00E9, a character outside ASCII that shows a wrong
        // decoding. A hex escape takes in the hex digits that follow it, so the letter after one
        // must not be 0-9 or a-f; "t" is fine.
        QByteArray crlf = Logins + "ops:\xC3\xA9t\xC3\xA9\n" + V3Section;
        crlf.replace("\n", "\r\n");
        QTest::newRow("UTF-16LE with its mark, CR LF") << utf16(crlf, false);
        QTest::newRow("UTF-16BE with its mark")
            << utf16(Logins + "ops:\xC3\xA9t\xC3\xA9\n" + V3Section, true);
        QTest::newRow("UTF-8 with its mark")
            << QByteArray("\xEF\xBB\xBF") + Logins + "ops:\xC3\xA9t\xC3\xA9\n" + V3Section;
    }
    void readsWhatWindowsWrites()
    {
        QFETCH(QByteArray, bytes);
        QHash<QString, QString> passwords;
        QHash<QString, SnmpProfile> snmpProfiles;
        QString error;
        QVERIFY2(CredentialsFile::parse(bytes, QStringLiteral("creds"), &passwords, &snmpProfiles, &error),
                 qPrintable(error));
        const QHash<QString, QString> expected {{QStringLiteral("admin"), QStringLiteral("s3cret-login")},
                                                {QStringLiteral("ops"), QStringLiteral("\u00E9t\u00E9")}};
        QCOMPARE(passwords, expected);
        QCOMPARE(snmpProfiles.keys(), QStringList {QStringLiteral("lab")});
        QCOMPARE(fields(snmpProfiles.value(QStringLiteral("lab"))), fields(v3Profile()));
    }

    // Errors tied to a line read "creds:LINE: reason", where "creds" is the name given to parse.
    // Something missing has no line of its own and is reported at the section's header; a wrong
    // value is reported where it stands. Faults of the encoding concern the whole file and have no
    // number.
    void refusesWithLineAndReason_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");

        QTest::newRow("unknown key")
            << Logins + V3Section + "authkey = auth-k3y-Z1\n"
            << "creds:10: an unknown key in [snmp lab] (known: version, port, community, "
               "user, auth, auth_key, priv, priv_key)";
        QByteArray noPriv = V3Section;
        noPriv.replace("priv_key = priv-k3y-Z2\n", "");
        QTest::newRow("missing key") << Logins + noPriv << "creds:3: [snmp lab] has no priv_key";
        QTest::newRow("missing version") << QByteArray("[snmp plain]\ncommunity = c0mmunity-Q9\n")
                                         << "creds:1: [snmp plain] has no version (2c or 3)";
        QTest::newRow("missing community") << QByteArray("[snmp plain]\nversion = 2c\nport = 161\n")
                                           << "creds:1: [snmp plain] has no community";
        QByteArray md5 = V3Section;
        md5.replace("SHA-256", "MD5");
        QTest::newRow("bad auth name") << Logins + md5 << "creds:6: auth is neither SHA nor SHA-256";
        QByteArray des = V3Section;
        des.replace("AES", "DES");
        QTest::newRow("bad priv name") << des << "creds:6: priv is not AES";
        QByteArray shortKey = V3Section;
        shortKey.replace("auth-k3y-Z1", "sh0rt");
        QTest::newRow("too short passphrase")
            << Logins + shortKey
            << "creds:3: [snmp lab]: the v3 authentication key (auth_key) has fewer than 8 characters";
        QTest::newRow("duplicate profile")
            << Logins + V3Section + "\n" + V3Section << "creds:11: [snmp lab] is there already, on line 3";
        QTest::newRow("key twice") << V3Section + "auth_key = auth-k3y-Z1\n"
                                   << "creds:8: auth_key is there already, on line 5";
        QTest::newRow("login line after a section")
            << V3Section + "ops:s3cret-login\n"
            << "creds:8: a \"user:password\" line after the first [snmp NAME] section: logins come first";
        // Split at the "=", this would look like a key named "ops:s3cret"; the answer has to be
        // the one about logins, not the one about an unknown key.
        QTest::newRow("login line with '=' after a section")
            << V3Section + "ops:s3cret=login\n"
            << "creds:8: a \"user:password\" line after the first [snmp NAME] section: logins come first";
        // The stray line is itself a secret, so the message describes the form wanted and doesn't
        // quote the line.
        QTest::newRow("not key = value") << V3Section + "c0mmunity-Q9\n"
                                         << "creds:8: not a \"key = value\" line";
        QTest::newRow("v2c key in a v3 profile")
            << V3Section + "community = c0mmunity-Q9\n"
            << "creds:8: community belongs to a version 2c profile, not 3";
        QTest::newRow("bad version") << QByteArray("[snmp plain]\nversion = 1\ncommunity = c0mmunity-Q9\n")
                                     << "creds:2: version is neither 2c nor 3";
        QTest::newRow("bad port") << QByteArray(
            "[snmp plain]\nversion = 2c\ncommunity = c0mmunity-Q9\nport = 0\n")
                                  << "creds:4: port is not a number from 1 to 65535";
        QTest::newRow("empty value") << QByteArray("[snmp plain]\nversion = 2c\ncommunity =\n")
                                     << "creds:3: community has no value";
        QTest::newRow("section without a name") << Logins + "[snmp]\n"
                                                << "creds:3: an [snmp NAME] section without a name";
        QTest::newRow("name with a space")
            << Logins + "[snmp my lab]\n"
            << "creds:3: the profile name 'my lab' is not 1 to 64 letters, digits, '.', '_' or '-'";
        QTest::newRow("unknown section") << Logins + "[ldap]\n"
                                         << "creds:3: not a section this file knows: only [snmp NAME]";
        const QString whiteSpace = QStringLiteral(
            "the password of admin ends with white space, which would be sent as part of it: end the line "
            "right after the password");
        // The space stands before the CR. The CR belongs to the line ending and is no part of the
        // password; the space is.
        QTest::newRow("a password ending in a space")
            << QByteArray("# cmd's echo\nadmin:s3cret-login \r\n") << "creds:2: " + whiteSpace;
        QTest::newRow("a password ending in a tab")
            << QByteArray("admin:s3cret-login\t\n") << "creds:1: " + whiteSpace;
        QTest::newRow("a UTF-16 password ending in a space")
            << utf16("ops:0k\nadmin:s3cret-login \n", false) << "creds:2: " + whiteSpace;
        // The mark and the encoded text are an even number of bytes together; the added "x" leaves
        // half a code unit at the end.
        QTest::newRow("UTF-16 of an odd length")
            << utf16(Logins, false) + "x"
            << "creds: it begins as UTF-16 but holds an odd number of bytes";
        // mid(2) cuts off the two bytes of the mark. The ASCII text that remains has a zero as
        // each second byte, which is the NUL the message speaks of.
        QTest::newRow("UTF-16 without its mark")
            << utf16(Logins, false).mid(2)
            << "creds: it holds a NUL character (UTF-16 without its byte order mark?): save it as UTF-8, or "
               "as UTF-16 with its mark";
        QTest::newRow("a login's own error stays") << QByteArray("admin:s3cret-login\nadmin:s3cret-login\n")
                                                   << "creds:2: admin is there already, on line 1";
    }
    void refusesWithLineAndReason()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        QHash<QString, QString> passwords;
        QHash<QString, SnmpProfile> snmpProfiles;
        QString why;
        QVERIFY(!CredentialsFile::parse(bytes, QStringLiteral("creds"), &passwords, &snmpProfiles, &why));
        QCOMPARE(why, error);
        // The comparison above already fixes the message, so this guards the expectations: a row
        // whose expected text quoted one of the Secrets would fail here. A new secret in a row has
        // to be added to that list.
        for (const QString &secret : Secrets)
            QVERIFY2(!why.contains(secret), qPrintable(secret));
        // The older form refuses the same file for the same reason.
        QString older;
        // The map from the first call is passed again, as only the result and the message matter
        // here; what a refused file leaves in the maps isn't checked.
        QVERIFY(!CredentialsFile::parse(bytes, QStringLiteral("creds"), &passwords, &older));
        QCOMPARE(older, error);
    }
};

// Runs on a QCoreApplication, so no display is needed. The class with Q_OBJECT is defined in this
// source file, which is why its moc output is included after it.
QTEST_GUILESS_MAIN(TestCredentialsFile)
#include "test_credentialsfile.moc"
