#pragma once

#include <QString>
#include <QStringList>

#include <atomic>

class QIODevice;

// The rules that turn what the operator gives (one address, a range, a text
// file of addresses) into a target list, with the messages the operator sees.
// Every front end builds its list here, so the window and a command line
// refuse the same input with the same words. No widgets; safe on any thread.
//
// Each function returns false with the message in *error and leaves *list as
// it was; on success *list is replaced.
class AddressList
{
public:
    // Larger lists are refused. Ranges are counted before anything is
    // expanded, and a file is read only until its first address too many.
    static constexpr quint64 MaxSize = 65536;
    // A file line is judged on this many bytes at most; a longer line is a bad
    // line unless a NUL byte ends its text earlier.
    static constexpr int MaxLineBytes = 256;
    // A message quotes at most this many characters of a file line.
    static constexpr int MaxQuotedChars = 80;

    // The text exactly as typed: the pattern already refuses surrounding spaces.
    static bool fromSingle(const QString &text, QStringList *list, QString *error);
    // Every address from start to end, ascending. An end below the start is
    // refused with its own message (see isEmptyRange).
    static bool fromRange(const QString &startText, const QString &endText, QStringList *list,
                          QString *error);
    // Both bounds are addresses and the end lies below the start.
    static bool isEmptyRange(const QString &startText, const QString &endText);
    // One address per line; surrounding white space, CR LF and anything after
    // a NUL byte do not count. An address whose value is already listed is
    // skipped ("10.0.0.01" after "10.0.0.1"); the first text stays as written.
    // Stops at the first bad line and at the first address past MaxSize. When
    // *cancel becomes true the read stops early and returns false.
    static bool fromFile(const QString &path, QStringList *list, QString *error,
                         const std::atomic<bool> *cancel = nullptr);
    // The same for an open device; reading ends where the answer is known.
    static bool fromDevice(QIODevice &device, const QString &name, QStringList *list, QString *error,
                           const std::atomic<bool> *cancel = nullptr);

    // A line as a message shows it: at most MaxQuotedChars characters, bytes
    // that are not printable UTF-8 written as \xHH, other unprintable
    // characters as \uHHHH, a backslash as "\\", and "…" where it was cut.
    static QString quoted(const QByteArray &bytes);

private:
    static QString tr(const char *text);
};
