#pragma once

#include <QByteArray>

// The workbook library prints its own "[ERROR]" lines to standard error, and
// no setting of its own turns them off. While an object of this class lives,
// what the process writes to its standard error goes into a pipe instead;
// take() puts standard error back and gives what was caught. Lines that are
// not the library's go back to standard error, so another thread's output is
// late at worst, never lost. One capture at a time per process; any thread.
// On Windows nothing is caught and take() gives nothing: a pipe of the C
// library there cannot be made non-blocking, and a library line longer than
// it holds would stop the export for ever. The lines reach standard error
// as they are.
class LibraryMessages final
{
public:
    // The most kept of what is caught; a pipe holds at least this much.
    static constexpr int MaxBytes = 16 * 1024;

    LibraryMessages();
    ~LibraryMessages();
    LibraryMessages(const LibraryMessages &) = delete;
    LibraryMessages &operator=(const LibraryMessages &) = delete;

    // The library's lines caught so far, standard error restored; once.
    QByteArray take();

    // Whether a line is the library's own ("[ERROR]...", "[WARNING]...").
    static bool isLibraryLine(const QByteArray &line);

private:
    void restore();

    bool active = false;
    int savedError = -1;
    int pipeRead = -1;
};
