/*
 * Carries a search result from a worker thread to a question on the GUI thread. The watcher's
 * finished signal brings the result to found, and ask waits until the window is visible and no
 * modal box is open. The answer is recorded first; only then, for a yes, does loadRequested go
 * out.
 */
#include "gui/resumeoffer.h"

#include "core/logging/logging.h"
#include "core/run/jobstate.h"
#include "gui/boxes/qumsgbox.h"

#include <QApplication>
#include <QTimer>
#include <QtConcurrent>

ResumeOffer::ResumeOffer(QWidget *parent)
    : QObject(parent)
    , window(parent)
{
    connect(&watcher, &QFutureWatcher<UnfinishedRun>::finished, this, &ResumeOffer::found);
}

void ResumeOffer::start(const QString &folder)
{
    watcher.setFuture(QtConcurrent::run([folder] {
        UnfinishedRun found;
        // An empty journalPath is how "nothing found" travels through the future; found checks for
        // it.
        if (!UnfinishedRun::findNewest(folder, &found))
            found.journalPath.clear();
        return found;
    }));
}

QString ResumeOffer::questionText(const UnfinishedRun &run)
{
    return tr("The run of %1 (%2 devices) did not end: %3 upgraded, %4 failed, %5 not tried. "
              "Load the %6 devices not upgraded?")
        .arg(run.started.isValid() ? run.started.toString(QStringLiteral("hh:mm")) : tr("an unknown time"))
        .arg(run.devices)
        .arg(run.upgraded)
        .arg(run.failed)
        .arg(run.notTried)
        .arg(run.notUpgraded.size());
}

void ResumeOffer::found()
{
    run = watcher.result();
    if (run.journalPath.isEmpty())
        return;
    qCInfo(lcApp) << "An unfinished window run was found:" << run.journalPath;
    ask();
}

void ResumeOffer::ask()
{
    if (!window)
        return;
    // A run the operator started meanwhile owns the tables: nothing is asked
    // and the offer stays for the next start.
    if (JobState::instance()->isRunning())
        return;
    if (QApplication::activeModalWidget() || !window->isVisible()) {
        // Each retry starts ask from the top, so a run begun during the wait is still noticed.
        QTimer::singleShot(BusyRetryMs, this, &ResumeOffer::ask);
        return;
    }
    const bool load = QuMsgBox(window, questionText(run)).confirmed();
    QString error;
    // A mark that cannot be written is only logged; the operator's choice is still carried out.
    if (!UnfinishedRun::markAnswered(run.journalPath, &error))
        qCWarning(lcApp) << "The answer about" << run.journalPath << "was not remembered:" << error;
    if (!load) {
        qCInfo(lcApp) << "The unfinished run was not loaded";
        return;
    }
    qCInfo(lcApp) << "The unfinished run's devices not upgraded are loaded:" << run.notUpgraded.size();
    emit loadRequested(run);
}
