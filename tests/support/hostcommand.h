#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs a program of the build machine (python3, openssl) to its end and gives
// its output and exit status. A test built for Windows runs under Wine, whose
// CreateProcess starts a Unix program without its pipes or its end: there the
// program runs through /bin/sh with its streams in files, and its status is
// awaited in a file of its own, and a bare program name is the one in
// /usr/bin. Paths among the arguments are the caller's to pass through
// TestDirs::hostPath.
class HostCommand
{
public:
    // The exit status, or -1 when the program did not end within timeoutMs.
    static int run(const QString &program, const QStringList &arguments, QByteArray *out = nullptr,
                   QByteArray *err = nullptr, const QByteArray &input = QByteArray(), int timeoutMs = 60000);
};
