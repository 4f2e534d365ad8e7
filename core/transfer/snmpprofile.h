#pragma once

#include <QString>

// How to ask one device for a value over SNMP: v2c with a community, or v3
// with a USM user that always authenticates and encrypts (authPriv, AES-128).
// Holds secrets: description() and the reasons of isValid() never show one.
// Plain value; any thread.
struct SnmpProfile
{
    enum class Version { V2c, V3 };
    // v3 authentication (usmHMACSHAAuthProtocol, usmHMAC192SHA256AuthProtocol)
    enum class Auth { Sha, Sha256 };
    static constexpr quint16 DefaultPort = 161;
    static constexpr int DefaultTimeoutMs = 1000;
    static constexpr int DefaultRetries = 1;
    // RFC 3414 (2.6): a passphrase shorter than this gives too weak a key.
    static constexpr int MinPassphraseChars = 8;
    // SnmpAdminString (SIZE(1..32)) of the USM user name, in UTF-8 bytes.
    static constexpr int MaxUserBytes = 32;
    static constexpr int MaxTimeoutMs = 60000;
    static constexpr int MaxRetries = 10;

    Version version = Version::V2c;
    QString community; // v2c
    QString user; // v3 security name
    Auth auth = Auth::Sha256;
    QString authPassphrase; // v3, at least 8 characters
    QString privPassphrase; // v3 AES (AES-128 CFB) privacy, at least 8 characters; v3 is always authPriv
    quint16 port = DefaultPort;
    int timeoutMs = DefaultTimeoutMs; // a seam for tests, too
    int retries = DefaultRetries;

    // false with a reason naming the missing/bad setting (never a secret's value)
    bool isValid(QString *error = nullptr) const;
    // "v2c" or "v3 user NAME (SHA-256, AES)" — safe to print: no secret
    QString description() const;

    // "SHA" or "SHA-256", as the credentials file writes it.
    static QString authName(Auth auth);
};
