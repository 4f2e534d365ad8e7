#include "cli/terminaloutput.h"

#include <QStringList>

#include <cstdlib>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int DefaultTerminalWidth = 80;

} // namespace

std::atomic<TerminalOutput *> TerminalOutput::logTarget {nullptr};

TerminalOutput::TerminalOutput(std::FILE *out, std::FILE *err, bool json, bool quiet)
    : outStream(out)
    , errStream(err)
    , json(json)
    , quiet(quiet)
    , liveLine(!quiet && ::isatty(fileno(err)) == 1
               && !QStringList {QString(), QStringLiteral("dumb")}.contains(qEnvironmentVariable("TERM")))
{
    logTarget = this;
    previousHandler = qInstallMessageHandler(&TerminalOutput::handleLogMessage);
}

TerminalOutput::~TerminalOutput()
{
    qInstallMessageHandler(previousHandler);
    logTarget = nullptr;
}

int TerminalOutput::terminalWidth() const
{
    struct winsize size;
    if (::ioctl(fileno(errStream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return DefaultTerminalWidth;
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
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    if (type == QtFatalMsg)
        std::abort();
}

void TerminalOutput::printLogLine(const QString &line)
{
    const QByteArray text = line.toLocal8Bit() + '\n';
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
    writer.write(errStream, "\r\033[K" + line.toLocal8Bit());
    liveLineShown = true;
}

void TerminalOutput::clearLiveLine()
{
    if (liveLineShown.exchange(false))
        writer.write(errStream, "\r\033[K");
}
