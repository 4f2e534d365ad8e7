#pragma once

#include <QString>

// What one read of a device's firmware version gave.
struct VersionReading
{
    enum class Status {
        Read, // text holds the version
        NoAnswer, // nothing came back; a later read may do better
        Refused, // the device will not tell: credentials refused, no such value
    };

    Status status = Status::NoAnswer;
    QString text;
    QString error; // why there is no version, for the operator

    bool isRead() const { return status == Status::Read; }
    // The device already runs the version expected: its text contains it.
    bool shows(const QString &expected) const
    {
        return isRead() && !expected.isEmpty() && text.contains(expected);
    }
};
