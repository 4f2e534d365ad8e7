#pragma once

#include <QObject>
#include <QString>

class TcpUpgrade;

// Shows the failures a transfer worker reports, each in its own error box.
class TransferErrorNotifier : public QObject
{
    Q_OBJECT

public:
    explicit TransferErrorNotifier(QObject *parent = nullptr);

    void watch(TcpUpgrade *worker);

public slots:
    void showFailure(const QString &text);
};
