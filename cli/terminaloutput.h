#pragma once

#include "cli/outputwriter.h"

#include <QString>

#include <atomic>
#include <cstdio>

// Where pellmore-batch's lines go: data on standard output, messages on
// standard error, and on a terminal a live line that every other line clears
// first. Log messages of every thread join the same writer, so that none is
// glued to the live line. Everything leaves through a writer thread, never
// blocking the caller. One at a time per process; any thread.
class TerminalOutput final
{
public:
    TerminalOutput(std::FILE *out, std::FILE *err, bool json, bool quiet);
    ~TerminalOutput();
    TerminalOutput(const TerminalOutput &) = delete;
    TerminalOutput &operator=(const TerminalOutput &) = delete;

    std::FILE *out() const { return outStream; }
    std::FILE *err() const { return errStream; }
    // Where the lines for people go: standard error when standard output
    // carries JSON.
    std::FILE *humanOut() const { return json ? errStream : outStream; }
    // Whether a live line is drawn: on a terminal, without -q.
    bool showsLiveLine() const { return liveLine; }
    int terminalWidth() const;

    // One line to stream, after the live line is cleared.
    void print(std::FILE *stream, const QString &line);
    // "pellmore-batch: message" on standard error.
    void message(const QString &text);
    // "pellmore-batch: warning: text" on standard error, unless -q asked for
    // only what stops or breaks the run.
    void warn(const QString &text);
    // Bytes as they are (JSON lines), after the live line is cleared.
    void write(std::FILE *stream, const QByteArray &bytes);
    void drawLiveLine(const QString &line);
    void clearLiveLine();

private:
    // Any thread: a log line, after the live line is cleared.
    void printLogLine(const QString &line);
    static void handleLogMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // The output log messages join; one at a time.
    static std::atomic<TerminalOutput *> logTarget;
    QtMessageHandler previousHandler = nullptr;

    std::FILE *outStream;
    std::FILE *errStream;
    bool json = false;
    bool quiet = false;
    bool liveLine = false;
    // Also read and cleared by log messages from other threads.
    std::atomic<bool> liveLineShown {false};
    // Declared last, so destroyed first: what still waits is written out.
    OutputWriter writer;
};
