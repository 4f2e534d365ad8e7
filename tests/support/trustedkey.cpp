/*
 * Works out, independently of the program under test, what it should say about its signing key.
 * The fingerprint comes from openssl and sha256sum; comparing it with that of the development key
 * decides the mark and the warning in the expected version text.
 */
#include "trustedkey.h"

#include "testdirs.h"

#include <QProcess>
#include <QRegularExpression>

QString TrustedKey::pemPath()
{
    return QStringLiteral(PELLMORE_SIGNING_PUBKEY);
}

QString TrustedKey::opensslFingerprint(const QString &pem)
{
    QProcess shell;
    // The path travels as $1, so blanks or quotes in it are not read as shell syntax; the extra
    // "sh" fills $0.
    shell.start(QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("openssl pkey -pubin -in \"$1\" -outform DER | sha256sum"),
                 QStringLiteral("sh"), pem});
    if (!shell.waitForFinished(30000) || shell.exitStatus() != QProcess::NormalExit || shell.exitCode() != 0)
        return QString();
    // For standard input sha256sum prints the digest, two blanks and a dash; other output gives an
    // empty string.
    const QRegularExpressionMatch line = QRegularExpression(QStringLiteral("^([0-9a-f]{64})  -\\n$"))
                                             .match(QString::fromLatin1(shell.readAllStandardOutput()));
    return line.hasMatch() ? line.captured(1) : QString();
}

bool TrustedKey::isDevelopmentKey()
{
    const QString built = opensslFingerprint(pemPath());
    // Without this check, two failed fingerprints, both empty, would count as a match.
    return !built.isEmpty()
           && built
                  == opensslFingerprint(TestDirs::sourceDir()
                                        + QStringLiteral("/keys/dev-signing-key.pub.pem"));
}

QString TrustedKey::mark()
{
    return isDevelopmentKey() ? QStringLiteral(" (development key)") : QString();
}

QString TrustedKey::versionText(const QString &program)
{
    // No blank stands between %2 and %3 because mark() brings its own, or is empty.
    QString text = QStringLiteral("%1 %2%3\nSigning key SHA-256: %4\n")
                       .arg(program, QStringLiteral(PELLMORE_VERSION), mark(), opensslFingerprint(pemPath()));
    if (isDevelopmentKey())
        text
            += QStringLiteral("warning: this build trusts the development key, whose private half is public: "
                              "anyone can sign packages that it accepts\n");
    return text;
}
