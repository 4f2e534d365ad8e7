#pragma once

#include "core/run/versionmatch.h"

#include <QString>

// What one read of a device's firmware version gave.
struct VersionReading
{
    enum class Status {
        Read, // text holds the version
        NoAnswer, // nothing came back; a later read may do better
        // The device will not tell: credentials refused, no such value. Before
        // a transfer it is asked no more; after a reboot, again like NoAnswer,
        // as an agent that is still starting may say so.
        Refused,
    };

    Status status = Status::NoAnswer;
    QString text;
    QString error; // why there is no version, for the operator

    bool isRead() const { return status == Status::Read; }
    // What the records show for a version that could not be read.
    static QString unreadText() { return QStringLiteral("unknown"); }

    // The device already runs the version expected: its text names it as a
    // whole version (VersionMatch).
    bool shows(const QString &expected) const { return isRead() && VersionMatch::matches(text, expected); }
};
