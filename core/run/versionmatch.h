#pragma once

#include <QString>

// Whether a version read from a device names the version expected, as a whole
// version and not as a piece of another one: "2.4.1" is in "PDU fw 2.4.1",
// "v2.4.1 (build 7)" and "2.4.1, 2026-10-01", but not in "12.4.1", "2.4.10",
// "2.4.1a" or "2.4.1-rc1". The one rule for "Current", for a device back on
// the version expected and for pellmore-batch --check. Any thread.
class VersionMatch
{
public:
    // True when some occurrence of expected in text has neither a digit nor a
    // dot directly before it, and directly after it the end, white space or
    // one of , ; ( ) [ ] " '. An empty expected version matches nothing.
    static bool matches(const QString &text, const QString &expected);

private:
    static bool startsVersion(const QString &text, int at);
    static bool endsVersion(const QString &text, int at);
};
