/*
 * Hashes the public key built into the program into the hex text an operator can compare, and
 * wraps it in the version output. The bytes are hashed just as they are passed in, so the encoding
 * decides the fingerprint.
 */
#include "core/package/signingkey.h"

#include "core/package/packagecheck.h"
#include "signingconfig.h"

#include <QCryptographicHash>

QString SigningKey::fingerprint(const QByteArray &der)
{
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
}

QString SigningKey::trustedFingerprint()
{
    return fingerprint(PackageCheck::builtInPublicKey());
}

bool SigningKey::isDevelopmentKey()
{
    return SigningConfig::developmentKey;
}

QString SigningKey::versionText(const QString &program)
{
    QString text = program + QLatin1Char(' ') + QStringLiteral(PELLMORE_VERSION);
    if (isDevelopmentKey())
        text += QStringLiteral(" (%1)").arg(QLatin1String(DevelopmentMark));
    // The leading line end closes the name line, so the mark has to be appended before this.
    text += QStringLiteral("\nSigning key SHA-256: %1\n").arg(trustedFingerprint());
    if (isDevelopmentKey())
        text += developmentWarning() + QLatin1Char('\n');
    return text;
}

QString SigningKey::developmentWarning()
{
    return QStringLiteral("warning: this build trusts the development key, whose private half is public: "
                          "anyone can sign packages that it accepts");
}
