#pragma once

#include <QByteArray>
#include <QString>

// PELLMORE_PASSWORD and PELLMORE_SNMP_COMMUNITY: read once, at the start of
// main, and taken out of the environment there, before any thread or child
// process starts. A program the run starts (ping) inherits the environment,
// and with it anything left there; on Linux a process's starting environment
// can also be read back from /proc by its owner. Main thread.
class EnvironmentSecrets final
{
public:
    static constexpr char PasswordVariable[] = "PELLMORE_PASSWORD";
    static constexpr char CommunityVariable[] = "PELLMORE_SNMP_COMMUNITY";

    // Reads both variables and removes them from the environment; a second
    // call keeps what the first read.
    static void take();
    // PELLMORE_PASSWORD was set, even to nothing.
    static bool hasPassword();
    static QString password();
    // Empty when PELLMORE_SNMP_COMMUNITY was not set.
    static QByteArray community();
};
