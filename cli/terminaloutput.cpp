/*
 * Sends lines, raw bytes and log messages through one writer and keeps the redrawn live line from
 * mixing with them. liveLineShown records that such a line is on screen: drawLiveLine() sets it,
 * and the next output of another kind swaps it to false and erases the line first. The constructor
 * takes over Qt's message handler and the destructor gives it back.
 */
#include "cli/terminaloutput.h"

#include <QStringList>

#include <cstdlib>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

constexpr int DefaultTerminalWidth = 80;

#ifdef Q_OS_WIN
HANDLE consoleOf(std::FILE *stream)
{
    const HANDLE handle = HANDLE(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    // GetConsoleMode fails for a file or a pipe, so a redirected stream gives null.
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// The live line moves the cursor with escape sequences: a console that does
// not take them (before Windows 10) gets no live line, and nor does one
// whose TERM says it cannot.
bool consoleTakesLiveLine(std::FILE *err)
{
    const HANDLE console = consoleOf(err);
    DWORD mode = 0;
    if (!console || !::GetConsoleMode(console, &mode) || qEnvironmentVariable("TERM") == QLatin1String("dumb"))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING)
        || ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}
#endif

} // namespace

std::atomic<TerminalOutput *> TerminalOutput::logTarget {nullptr};

// With quiet set, consoleTakesLiveLine() is not called, so the console's mode stays as it was.
// Elsewhere an unset TERM rules the live line out just as "dumb" does.
TerminalOutput::TerminalOutput(std::FILE *out, std::FILE *err, bool json, bool quiet)
    : outStream(out)
    , errStream(err)
    , json(json)
    , quiet(quiet)
#ifdef Q_OS_WIN
    , liveLine(!quiet && consoleTakesLiveLine(err))
#else
    , liveLine(!quiet && ::isatty(fileno(err)) == 1
               && !QStringList {QString(), QStringLiteral("dumb")}.contains(qEnvironmentVariable("TERM")))
#endif
{
    logTarget = this;
    previousHandler = qInstallMessageHandler(&TerminalOutput::handleLogMessage);
}

TerminalOutput::~TerminalOutput()
{
    // The handler goes back before the target is cleared, so a message logged after this line
    // reaches the earlier handler.
    qInstallMessageHandler(previousHandler);
    logTarget = nullptr;
}

int TerminalOutput::terminalWidth() const
{
#ifdef Q_OS_WIN
    CONSOLE_SCREEN_BUFFER_INFO info;
    const HANDLE console = consoleOf(errStream);
    // Both window edges are inclusive: columns 0 to 119 make a width of 120.
    if (console && ::GetConsoleScreenBufferInfo(console, &info) && info.srWindow.Right > info.srWindow.Left)
        return info.srWindow.Right - info.srWindow.Left + 1;
    return DefaultTerminalWidth;
#else
    struct winsize size;
    if (::ioctl(fileno(errStream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DefaultTerminalWidth;
#endif
}

void TerminalOutput::handleLogMessage(QtMsgType type, const QMessageLogContext &context,
                                      const QString &message)
{
    TerminalOutput *output = logTarget.load();
    const QString line = qFormatLogMessage(type, context, message);
    if (output && type != QtFatalMsg) {
        output->printLogLine(line);
        return;
    }
    // A fatal message is printed directly, because abort() runs no destructors and a line still
    // waiting in the writer could be lost.
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    if (type == QtFatalMsg)
        std::abort();
}

void TerminalOutput::printLogLine(const QString &line)
{
    const QByteArray text = line.toLocal8Bit() + '\n';
    // The exchange lets only one of several threads take on the erasing, and the erase sequence
    // goes out in the same call as the text.
    writer.write(errStream, liveLineShown.exchange(false) ? "\r\033[K" + text : text);
}

void TerminalOutput::print(std::FILE *stream, const QString &line)
{
    // The live line shares the terminal with both streams.
    clearLiveLine();
    writer.write(stream, line.toLocal8Bit() + '\n');
}

void TerminalOutput::message(const QString &text)
{
    print(errStream, QStringLiteral("pellmore-batch: %1").arg(text));
}

void TerminalOutput::warn(const QString &text)
{
    if (!quiet)
        message(QStringLiteral("warning: %1").arg(text));
}

void TerminalOutput::write(std::FILE *stream, const QByteArray &bytes)
{
    clearLiveLine();
    writer.write(stream, bytes);
}

void TerminalOutput::drawLiveLine(const QString &line)
{
    // Returns to the first column and erases what was there; without a newline the cursor stays on
    // this line for the next redraw.
    writer.write(errStream, "\r\033[K" + line.toLocal8Bit());
    liveLineShown = true;
}

void TerminalOutput::clearLiveLine()
{
    if (liveLineShown.exchange(false))
        writer.write(errStream, "\r\033[K");
}
