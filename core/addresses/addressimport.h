#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

class QThread;

// Reads an address file with AddressList's rules on a thread of its own, so
// that no file, however large, holds up the thread that asked for it. Lives
// on the GUI thread; finished arrives there.
class AddressImport final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AddressImport)

public:
    explicit AddressImport(QObject *parent = nullptr);
    // Stops a read in progress and waits for its thread; the read checks for
    // the stop between two lines, so the wait is short.
    ~AddressImport() override;

    // Refused (false) while an earlier read has not yet finished.
    bool start(const QString &path);
    bool isRunning() const { return thread != nullptr; }

signals:
    // ok with the list read, or not ok with the message for the operator.
    void finished(bool ok, const QStringList &list, const QString &error);

private:
    void threadEnded();

    QThread *thread = nullptr;
    std::atomic<bool> cancel {false};
    bool ok = false;
    QStringList list;
    QString error;
};
