#include "core/run/versionmatch.h"

bool VersionMatch::matches(const QString &text, const QString &expected)
{
    if (expected.isEmpty())
        return false;
    // A later occurrence may stand alone where the first one belongs to a
    // longer number: "12.4.1 / 2.4.1".
    for (int at = text.indexOf(expected); at >= 0; at = text.indexOf(expected, at + 1)) {
        if (startsVersion(text, at) && endsVersion(text, at + expected.size()))
            return true;
    }
    return false;
}

// A digit or a dot before it would make it the tail of another number.
bool VersionMatch::startsVersion(const QString &text, int at)
{
    if (at == 0)
        return true;
    const QChar before = text.at(at - 1);
    return !before.isDigit() && before != QLatin1Char('.');
}

// Anything but a separator after it (a digit, a letter, "-rc1") makes it
// another version.
bool VersionMatch::endsVersion(const QString &text, int at)
{
    if (at == text.size())
        return true;
    const QChar after = text.at(at);
    static const QString separators = QStringLiteral(",;()[]\"'");
    return after.isSpace() || separators.contains(after);
}
