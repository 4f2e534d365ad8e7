#pragma once

#include "core/run/unfinishedrun.h"

#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QWidget>

// At the window's start: looks for the journal of a window run that did not
// end (on a worker thread, the folder may be large) and, once found, asks the
// operator whether to load its devices not upgraded. Either answer is
// remembered beside the journal: the run is offered once.
class ResumeOffer final : public QObject
{
    Q_OBJECT

public:
    // While another modal box is open, the question waits this long and looks
    // again: a box never opens inside another.
    static constexpr int BusyRetryMs = 500;

    explicit ResumeOffer(QWidget *parent);

    // Starts looking in folder; the question comes later, on this thread.
    void start(const QString &folder);

    // The question's text for run.
    static QString questionText(const UnfinishedRun &run);

signals:
    // The operator chose to load the run's devices not upgraded.
    void loadRequested(const UnfinishedRun &run);

private:
    void found();
    void ask();

    QPointer<QWidget> window;
    QFutureWatcher<UnfinishedRun> watcher;
    UnfinishedRun run;
};
