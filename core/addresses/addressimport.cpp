/*
 * Reads an address list on a worker thread: start() launches it, threadEnded() emits the result,
 * and a non-null thread in between makes another start() return false.
 */
#include "core/addresses/addressimport.h"

#include "core/addresses/addresslist.h"

#include <QThread>

#include <utility>

AddressImport::AddressImport(QObject *parent)
    : QObject(parent)
{
}

AddressImport::~AddressImport()
{
    if (thread) {
        // The worker writes into this object's fields, so it must have ended before they go.
        cancel = true;
        thread->wait();
        delete thread;
    }
}

bool AddressImport::start(const QString &path)
{
    if (thread)
        return false;
    cancel = false;
    list.clear();
    error.clear();
    // The read fills only this object's fields, and the GUI thread reads them
    // once the thread has ended.
    thread = QThread::create([this, path] { ok = AddressList::fromFile(path, &list, &error, &cancel); });
    connect(thread, &QThread::finished, this, &AddressImport::threadEnded);
    thread->start();
    return true;
}

void AddressImport::threadEnded()
{
    thread->deleteLater();
    // Nulled before the signal, so a directly connected slot can start the next import.
    thread = nullptr;
    const QStringList read = std::exchange(list, {});
    emit finished(ok, read, std::exchange(error, {}));
}

#include "moc_addressimport.cpp"
