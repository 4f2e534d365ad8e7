/*
 * Turns the text of a credentials file, "user:password" lines followed by [snmp NAME] sections,
 * into passwords by user and SNMP profiles by name. parse() decodes the bytes and readAll() hands
 * each line to the reader for its kind. A section is collected as plain settings first and becomes
 * a profile in addProfile() once the next header or the end of the text closes it. Every reader
 * returns an empty optional on success; the first Refusal ends the reading and becomes the error
 * text. The caller's hashes are written only when the whole text was accepted.
 */
#include "cli/credentialsfile.h"

#include "cli/secrettext.h"

#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include <optional>

namespace {

// A key's value and the line it came from.
struct Setting
{
    QString value;
    // Lines count from 1, so the 0 of a default Setting means that the key is absent;
    // readProfile() relies on this.
    int line = 0;
};

// One "[snmp NAME]" section as read, before it becomes a profile.
struct Section
{
    QString name;
    // The header's line, reported for faults that have no line of their own, such as a missing
    // key.
    int line = 0;
    QHash<QString, Setting> settings;
};

// Where a line or a section went wrong, and why; never a secret's value.
struct Refusal
{
    int line = 0;
    QString why;
};

// These lists decide which keys are known, which version they belong to and what the refusal of an
// unknown key names. A key added to V3Keys also becomes required, since readV3() asks for each of
// them.
const QStringList CommonKeys {QStringLiteral("version"), QStringLiteral("port")};
const QStringList V2cKeys {QStringLiteral("community")};
const QStringList V3Keys {QStringLiteral("user"), QStringLiteral("auth"), QStringLiteral("auth_key"),
                          QStringLiteral("priv"), QStringLiteral("priv_key")};

// The comparison heeds case: "port" is known, "Port" is not.
bool isKnownKey(const QString &key)
{
    return CommonKeys.contains(key) || V2cKeys.contains(key) || V3Keys.contains(key);
}

// Replaces *section as a whole on success and leaves it as it was on a refusal.
std::optional<Refusal> readHeader(const QString &header, int line, Section *section)
{
    // The name is optional in the pattern so that "[snmp]" gets a refusal of its own below. Blanks
    // around the name are left out: "[ snmp  lab ]" gives "lab". "[snmplab]" does not match, as a
    // blank must part the two.
    static const QRegularExpression snmp(QStringLiteral("^\\[\\s*snmp(?:\\s+(.*?))?\\s*\\]$"));
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9._-]{1,%1}$").arg(CredentialsFile::MaxProfileNameChars));
    const QRegularExpressionMatch match = snmp.match(header);
    if (!match.hasMatch())
        return Refusal {line, QStringLiteral("not a section this file knows: only [snmp NAME]")};
    const QString profile = match.captured(1);
    if (profile.isEmpty())
        return Refusal {line, QStringLiteral("an [snmp NAME] section without a name")};
    if (!name.match(profile).hasMatch())
        return Refusal {
            // A name that is too long is cut to the permitted length, which keeps the message
            // short.
            line, QStringLiteral("the profile name '%1' is not 1 to %2 letters, digits, '.', '_' or '-'")
                      .arg(profile.left(CredentialsFile::MaxProfileNameChars))
                      .arg(CredentialsFile::MaxProfileNameChars)};
    *section = Section {profile, line, {}};
    return std::nullopt;
}

std::optional<Refusal> readSetting(const QString &text, int line, Section *section)
{
    // No value, nor a key, is quoted back: either may be a secret in the wrong place.
    const int equals = text.indexOf(QLatin1Char('='));
    // The first '=' parts key and value, so "community = a=b" gives the value "a=b". Both sides
    // are trimmed, unlike a login's password.
    const QString key = equals < 0 ? QString() : text.left(equals).trimmed();
    const QString value = equals < 0 ? QString() : text.mid(equals + 1).trimmed();
    // A colon before the first '=', or in a line without one, marks a login in the wrong place:
    // "ann:x=y" is refused here, while "community = a:b" passes.
    if ((equals < 0 || key.contains(QLatin1Char(':'))) && text.contains(QLatin1Char(':')))
        return Refusal {line, QStringLiteral("a \"user:password\" line after the first [snmp NAME] section: "
                                             "logins come first")};
    if (equals < 0)
        return Refusal {line, QStringLiteral("not a \"key = value\" line")};
    // Must come before the refusals below, which quote the key: from here on it can only be one of
    // the known names.
    if (!isKnownKey(key))
        return Refusal {line,
                        QStringLiteral("an unknown key in [snmp %1] (known: %2)")
                            .arg(section->name, (CommonKeys + V2cKeys + V3Keys).join(QStringLiteral(", ")))};
    if (section->settings.contains(key))
        return Refusal {line, QStringLiteral("%1 is there already, on line %2")
                                  .arg(key)
                                  .arg(section->settings.value(key).line)};
    // With this, each stored setting has a value, and later code need only ask whether the key is
    // there.
    if (value.isEmpty())
        return Refusal {line, QStringLiteral("%1 has no value").arg(key)};
    section->settings.insert(key, Setting {value, line});
    return std::nullopt;
}

// Fills the profile step by step, so a refusal can leave it half filled; the caller must then drop
// it.
std::optional<Refusal> readV3(const Section &section, SnmpProfile *profile)
{
    const auto missing = [&](const QString &key) {
        return Refusal {section.line, QStringLiteral("[snmp %1] has no %2").arg(section.name, key)};
    };
    // All five keys are required, and the list's order decides which missing one is named. After
    // this loop each value() below finds a real setting.
    for (const QString &key : V3Keys)
        if (!section.settings.contains(key))
            return missing(key);
    const Setting auth = section.settings.value(QStringLiteral("auth"));
    // The names of the algorithms ignore case, unlike the keys: "sha-256" is accepted, but
    // "SHA256" is not.
    if (auth.value.compare(QLatin1String("SHA"), Qt::CaseInsensitive) == 0)
        profile->auth = SnmpProfile::Auth::Sha;
    else if (auth.value.compare(QLatin1String("SHA-256"), Qt::CaseInsensitive) == 0)
        profile->auth = SnmpProfile::Auth::Sha256;
    else
        return Refusal {auth.line, QStringLiteral("auth is neither SHA nor SHA-256")};
    // AES is the only choice, so the setting is checked and nothing is stored for it.
    const Setting priv = section.settings.value(QStringLiteral("priv"));
    if (priv.value.compare(QLatin1String("AES"), Qt::CaseInsensitive) != 0)
        return Refusal {priv.line, QStringLiteral("priv is not AES")};
    profile->user = section.settings.value(QStringLiteral("user")).value;
    profile->authPassphrase = section.settings.value(QStringLiteral("auth_key")).value;
    profile->privPassphrase = section.settings.value(QStringLiteral("priv_key")).value;
    return std::nullopt;
}

// Checks the keys against the version, then reads them; the profile's own
// rules (SnmpProfile::isValid) come last.
std::optional<Refusal> readProfile(const Section &section, SnmpProfile *profile)
{
    const Setting version = section.settings.value(QStringLiteral("version"));
    if (version.line == 0)
        return Refusal {section.line, QStringLiteral("[snmp %1] has no version (2c or 3)").arg(section.name)};
    if (version.value != QLatin1String("2c") && version.value != QLatin1String("3"))
        return Refusal {version.line, QStringLiteral("version is neither 2c nor 3")};
    const bool v3 = version.value == QLatin1String("3");
    // Refuses keys of the other version instead of ignoring them: "user" in a 2c section gives
    // "user belongs to a version 3 profile, not 2c". Going through the list, not the hash, makes
    // the key that is named the same on each run.
    for (const QString &key : v3 ? V2cKeys : V3Keys)
        if (section.settings.contains(key))
            return Refusal {section.settings.value(key).line,
                            QStringLiteral("%1 belongs to a version %2 profile, not %3")
                                .arg(key, v3 ? QStringLiteral("2c") : QStringLiteral("3"), version.value)};

    *profile = SnmpProfile();
    if (v3) {
        profile->version = SnmpProfile::Version::V3;
        if (std::optional<Refusal> refusal = readV3(section, profile))
            return refusal;
    } else {
        if (!section.settings.contains(QStringLiteral("community")))
            return Refusal {section.line, QStringLiteral("[snmp %1] has no community").arg(section.name)};
        profile->community = section.settings.value(QStringLiteral("community")).value;
    }
    // The port may be left out; the profile then keeps the one that SnmpProfile() gave it.
    if (section.settings.contains(QStringLiteral("port"))) {
        const Setting port = section.settings.value(QStringLiteral("port"));
        bool number = false;
        const uint value = port.value.toUInt(&number, 10);
        // The range is checked before the cast to 16 bits, which would turn 65537 into 1.
        if (!number || value < 1 || value > 65535)
            return Refusal {port.line, QStringLiteral("port is not a number from 1 to 65535")};
        profile->port = quint16(value);
    }
    QString why;
    // Reported at the header's line, as the profile is judged as a whole and not by one setting.
    if (!profile->isValid(&why))
        return Refusal {section.line, QStringLiteral("[snmp %1]: %2").arg(section.name, why)};
    return std::nullopt;
}

// What the file holds so far; each read...() adds one line or section.
struct Contents
{
    QHash<QString, QString> passwords;
    // Kept only to say where a user was first seen; it must gain an entry whenever passwords does.
    QHash<QString, int> loginLines;
    QHash<QString, SnmpProfile> profiles;
    QHash<QString, int> profileLines;
};

// Takes the line untrimmed, because blanks before a password belong to it: " ann : x" gives the
// user "ann" and the password " x".
std::optional<Refusal> readLogin(const QString &line, int lineNumber, Contents *contents)
{
    // The first colon ends the user, so a password may hold colons but a user cannot: "ann:a:b"
    // gives the password "a:b".
    const int colon = line.indexOf(QLatin1Char(':'));
    // The line is not quoted in the refusal, since it may be a password on its own.
    if (colon < 0)
        return Refusal {lineNumber, QStringLiteral("not a \"user:password\" line")};
    const QString user = line.left(colon).trimmed();
    const QString password = line.mid(colon + 1);
    if (user.isEmpty())
        return Refusal {lineNumber, QStringLiteral("no user before the colon")};
    if (password.isEmpty())
        return Refusal {lineNumber, QStringLiteral("the password of %1 is empty").arg(user.left(40))};
    if (SecretText::endsInWhiteSpace(password))
        return Refusal {lineNumber, QStringLiteral("the password of %1 ends with white space, which would be "
                                                   "sent as part of it: end the line right after the "
                                                   "password")
                                        .arg(user.left(40))};
    // A second login for a user is refused, not taken as a replacement.
    if (contents->passwords.contains(user))
        return Refusal {lineNumber, QStringLiteral("%1 is there already, on line %2")
                                        .arg(user.left(40))
                                        .arg(contents->loginLines.value(user))};
    contents->passwords.insert(user, password);
    contents->loginLines.insert(user, lineNumber);
    return std::nullopt;
}

std::optional<Refusal> addProfile(const Section &section, Contents *contents)
{
    if (contents->profiles.contains(section.name))
        return Refusal {section.line, QStringLiteral("[snmp %1] is there already, on line %2")
                                          .arg(section.name)
                                          .arg(contents->profileLines.value(section.name))};
    // Read into a local profile, so that one refused halfway does not reach contents.
    SnmpProfile profile;
    if (std::optional<Refusal> refusal = readProfile(section, &profile))
        return refusal;
    contents->profiles.insert(section.name, profile);
    contents->profileLines.insert(section.name, section.line);
    return std::nullopt;
}

std::optional<Refusal> readAll(const QString &contentsText, Contents *contents)
{
    // Empty while logins are being read. Once a header has set it, it stays set, so no login can
    // follow a section.
    std::optional<Section> section;
    const QStringList lines = contentsText.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        const int lineNumber = i + 1;
        // Takes off the '\r' of a Windows line end, which would otherwise count as white space at
        // the end of a password.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString text = line.trimmed();
        // '#' makes a comment only at the start of a line, after blanks at most; further on it is
        // part of the value or password. A user whose name begins with '#' therefore cannot be
        // given.
        if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
            continue;
        std::optional<Refusal> refusal;
        // A login line has a colon; "[...]" without one is a section.
        if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']'))
            && !text.contains(QLatin1Char(':'))) {
            // The header closes the section before it, which is checked first, so its faults are
            // reported ahead of those in the new header.
            if (section)
                refusal = addProfile(*section, contents);
            if (!refusal) {
                section.emplace();
                refusal = readHeader(text, lineNumber, &*section);
            }
        } else if (section) {
            refusal = readSetting(text, lineNumber, &*section);
        } else {
            refusal = readLogin(line, lineNumber, contents);
        }
        if (refusal)
            return refusal;
    }
    // The last section has no header after it to close it. A text without logins or sections is
    // accepted and gives empty hashes.
    if (section)
        return addProfile(*section, contents);
    return std::nullopt;
}

} // namespace

// For callers that want the logins alone. The sections are still checked, so a fault in one makes
// this fail too.
bool CredentialsFile::parse(const QByteArray &bytes, const QString &name, QHash<QString, QString> *passwords,
                            QString *error)
{
    QHash<QString, SnmpProfile> ignored;
    return parse(bytes, name, passwords, &ignored, error);
}

// On failure only *error is written, on success only the two hashes, which lose what they held
// before.
bool CredentialsFile::parse(const QByteArray &bytes, const QString &name, QHash<QString, QString> *passwords,
                            QHash<QString, SnmpProfile> *snmpProfiles, QString *error)
{
    QString text;
    QString why;
    if (!SecretText::decode(bytes, &text, &why)) {
        *error = QStringLiteral("%1: %2").arg(name, why);
        return false;
    }
    Contents contents;
    // The error has the form name:line: reason, such as "NAME:7: no user before the colon".
    if (const std::optional<Refusal> refusal = readAll(text, &contents)) {
        *error = QStringLiteral("%1:%2: %3").arg(name).arg(refusal->line).arg(refusal->why);
        return false;
    }
    *passwords = contents.passwords;
    *snmpProfiles = contents.profiles;
    return true;
}
