#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;
class TcpUpgrade;

// Shows the failures a transfer worker reports in error boxes, one box at a
// time and never inside another modal dialog: a failure that arrives while a
// box, a question or a file chooser is open waits, and the run goes on. What
// piles up meanwhile is shown together in the next box, so an unattended run
// of many failing devices leaves one box to close, not one per device. Between
// two boxes the window takes input for a while (Break stays reachable).
// GUI thread.
class TransferErrorNotifier final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TransferErrorNotifier)

public:
    // How long the window stays free between two boxes.
    static constexpr int BoxGapMs = 1500;
    // How often a waiting failure looks again whether another dialog has closed.
    static constexpr int ModalRetryMs = 200;
    // Failures listed by text in one box; beyond them only their number.
    static constexpr int MaxListedFailures = 20;

    explicit TransferErrorNotifier(QObject *parent = nullptr);

    void watch(TcpUpgrade *worker);

    // Test seam: the gap between two boxes, also one already begun.
    void setBoxGap(int ms);

public slots:
    // Queues the text; it is shown as soon as no dialog is open.
    void showFailure(const QString &text);

private:
    void scheduleNext();
    void showPending();
    QString pendingText() const;

    QStringList pending;
    int unlistedCount = 0;
    bool showing = false;
    int boxGapMs = BoxGapMs;
    QTimer *nextBox = nullptr;
    QElapsedTimer sinceLastBox; // invalid until the first box was closed
};
