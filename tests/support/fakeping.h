#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A stand-in for the system's ping, put first on PATH for as long as the object
// lives. It answers only for the addresses it was told to, prints what it was
// given for them and logs the arguments of every call. Nothing leaves the machine.
class FakePing
{
public:
    FakePing();
    ~FakePing();

    bool isReady() const { return ready; }

    // The address as the command receives it (canonical form).
    void answer(const QString &address);
    void answerAll(const QStringList &addresses);
    void answerWith(const QString &address, const QByteArray &output);
    // The command sleeps this long before it answers or gives up.
    void delay(const QString &address, int seconds);

    // One entry per call: the arguments joined by blanks.
    QStringList calls() const;
    // The last argument of each call: the address the command was asked about.
    QStringList probedAddresses() const;

    static QByteArray replyLine(const QString &address);

private:
    QString path(const QString &name) const;
    bool writeFile(const QString &name, const QByteArray &content) const;

    QTemporaryDir dir;
    QByteArray savedPath;
    bool ready = false;
};
