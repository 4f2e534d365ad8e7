#pragma once

#include <QDateTime>
#include <QString>

#include <atomic>
#include <cstdio>

// Every line the simulators print goes through here; with timestamps on, each
// begins with "@" and the milliseconds since the epoch, so that tests can
// order the sessions of several simulator processes.
namespace DevsimLog {

inline std::atomic<bool> timestamps {false};

inline void print(const QString &line)
{
    const QString text
        = timestamps ? QStringLiteral("@%1 %2").arg(QDateTime::currentMSecsSinceEpoch()).arg(line) : line;
    std::fprintf(stdout, "%s\n", qUtf8Printable(text));
    std::fflush(stdout);
}

} // namespace DevsimLog
