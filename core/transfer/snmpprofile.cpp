/*
 * Checks the SNMP settings of one device and names them for messages. isValid() runs the check for
 * the chosen version, then the timing check that both versions share, and reports the first fault
 * found; a helper returns an empty string when it has no objection. The reasons name a setting and
 * its limit, but never quote a community or passphrase.
 */
#include "core/transfer/snmpprofile.h"

namespace {

QString checkV2c(const SnmpProfile &profile)
{
    if (profile.community.isEmpty())
        return QStringLiteral("the v2c community is empty");
    return QString();
}

QString checkV3(const SnmpProfile &profile)
{
    if (profile.user.isEmpty())
        return QStringLiteral("the v3 user is empty");
    // Counted in UTF-8 bytes, not in QString units: 32 ASCII letters pass, while 17 letters such
    // as ä take 34 bytes and are refused.
    if (profile.user.toUtf8().size() > SnmpProfile::MaxUserBytes)
        return QStringLiteral("the v3 user is longer than %1 bytes").arg(SnmpProfile::MaxUserBytes);
    if (profile.authPassphrase.size() < SnmpProfile::MinPassphraseChars)
        return QStringLiteral("the v3 authentication key (auth_key) has fewer than %1 characters")
            .arg(SnmpProfile::MinPassphraseChars);
    if (profile.privPassphrase.size() < SnmpProfile::MinPassphraseChars)
        return QStringLiteral("the v3 privacy key (priv_key) has fewer than %1 characters")
            .arg(SnmpProfile::MinPassphraseChars);
    return QString();
}

QString checkTiming(const SnmpProfile &profile)
{
    if (profile.port == 0)
        return QStringLiteral("the port is 0");
    if (profile.timeoutMs < 1 || profile.timeoutMs > SnmpProfile::MaxTimeoutMs)
        return QStringLiteral("the timeout of %1 ms lies outside 1 to %2 ms")
            .arg(profile.timeoutMs)
            .arg(SnmpProfile::MaxTimeoutMs);
    // Retries come on top of the first send, so 0 is valid and means a single try.
    if (profile.retries < 0 || profile.retries > SnmpProfile::MaxRetries)
        return QStringLiteral("%1 retries lie outside 0 to %2")
            .arg(profile.retries)
            .arg(SnmpProfile::MaxRetries);
    return QString();
}

} // namespace

bool SnmpProfile::isValid(QString *error) const
{
    // Settings of the other version are not looked at: a v2c profile passes with empty
    // passphrases.
    QString why = version == Version::V2c ? checkV2c(*this) : checkV3(*this);
    if (why.isEmpty())
        why = checkTiming(*this);
    if (why.isEmpty())
        return true;
    if (error)
        *error = why;
    return false;
}

QString SnmpProfile::description() const
{
    if (version == Version::V2c)
        return QStringLiteral("v2c");
    return QStringLiteral("v3 user %1 (%2, AES)").arg(user, authName(auth));
}

QString SnmpProfile::authName(Auth auth)
{
    return auth == Auth::Sha ? QStringLiteral("SHA") : QStringLiteral("SHA-256");
}
