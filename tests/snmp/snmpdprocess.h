#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// Debian's snmpd, run in the foreground for a test. Its configuration and its
// persistent state (the USM users it makes from createUser lines) live in a
// temporary folder of its own: it reads no configuration of the machine
// (-C, SNMPCONFPATH), loads no MIB and listens on address:161 only. Stopped
// by stop(), on destruction, or by the kernel once the test process is gone.
class SnmpdProcess
{
public:
    static constexpr int StopLimitMs = 5000;

    ~SnmpdProcess() { stop(); }

    // Starts it with config as its snmpd.conf; false with the reason if it
    // could not be started. Whether it answers yet, the test asks it.
    bool start(const QString &address, const QByteArray &config, QString *error);
    void stop();
    bool isRunning() const { return process.state() == QProcess::Running; }
    // What it printed (its log goes to standard output), for a failure message.
    QByteArray output() { return process.readAll(); }

private:
    // Ends with the test however the test ends: a crash or a sanitizer's
    // abort leaves no snmpd behind.
    class Daemon final : public QProcess
    {
    protected:
        void setupChildProcess() override;
    };

    QTemporaryDir dir;
    Daemon process;
};
