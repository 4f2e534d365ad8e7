#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// pellmore-devsim as a child process, stopped when the fixture goes.
class DevSimProcess
{
public:
    DevSimProcess();
    ~DevSimProcess();

    // Starts the simulator and waits until it listens on every --tcp address
    // and on the --tftp one.
    bool start(const QStringList &arguments);
    // Everything it has printed so far (both channels).
    QString output();
    // Session lines printed so far that begin with the address.
    QStringList sessionLines(const QString &address);
    int exitCode() const { return process.exitCode(); }
    bool waitForExit(int ms);
    bool closeInput()
    {
        process.closeWriteChannel();
        return true;
    }
    // SIGTERM, as a service manager or a user's kill would stop it.
    void terminate() { process.terminate(); }

private:
    QProcess process;
    QString printed;
};
