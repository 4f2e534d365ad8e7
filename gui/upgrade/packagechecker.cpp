#include "gui/upgrade/packagechecker.h"

#include "core/logging/logging.h"
#include "core/package/packagecheck.h"
#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "gui/boxes/criticalmsgbox.h"

#include <QTimer>
#include <QtConcurrent>

PackageChecker::PackageChecker(QWidget *panel)
    : QObject(panel)
    , panel(panel)
    , watcher(new QFutureWatcher<Verdict>(this))
{
    qRegisterMetaType<std::shared_ptr<const PackageImage>>();
    connect(watcher, &QFutureWatcher<Verdict>::finished, this, &PackageChecker::deliver);
}

// A check still under way goes on in the pool and its answer is dropped: it
// holds nothing of this object.
PackageChecker::~PackageChecker() = default;

bool PackageChecker::checkFile(const QString &fileFieldText, bool checkContent)
{
    return begin(Kind::File, fileFieldText, checkContent);
}

bool PackageChecker::takeCheckedCopy(const QString &fileFieldText, bool checkContent)
{
    return begin(Kind::Copy, fileFieldText, checkContent);
}

void PackageChecker::setCheckGate(const std::function<void()> &gate)
{
    this->gate = gate;
}

bool PackageChecker::begin(Kind kind, const QString &fileFieldText, bool checkContent)
{
    if (busy) {
        qCInfo(lcPackage) << "a package check is under way; another one is not started";
        return false;
    }
    if (!passesNameTest(fileFieldText))
        return false;
    busy = true;
    this->kind = kind;
    path = fileFieldText;
    const std::function<void()> gateOfThisCheck = gate;
    watcher->setFuture(QtConcurrent::run([gateOfThisCheck, kind, fileFieldText, checkContent] {
        if (gateOfThisCheck)
            gateOfThisCheck();
        return check(kind, fileFieldText, checkContent);
    }));
    return true;
}

// The messages belong to the upgrade panel's translation context.
bool PackageChecker::passesNameTest(const QString &fileFieldText)
{
    if (fileFieldText.isEmpty()) {
        emit refused(QCoreApplication::translate("UpgradeWid", "no file selected"));
        CriticalMsgBox(panel, QCoreApplication::translate("UpgradeWid", "Please select the upgrade file "));
        return false;
    }
    if (!PackageCheck::passesNameTest(fileFieldText)) {
        emit refused(QCoreApplication::translate("UpgradeWid", "not the name of an upgrade file"));
        CriticalMsgBox(panel, QCoreApplication::translate("UpgradeWid", "Upgrade file format error!, please re-select"));
        return false;
    }
    return true;
}

PackageChecker::Verdict PackageChecker::check(Kind kind, const QString &path, bool checkContent)
{
    Verdict verdict;
    if (kind == Kind::Copy) {
        verdict.copy = PackageCheck::takeCopy(path, checkContent, &verdict.reason);
        verdict.accepted = bool(verdict.copy);
    } else {
        // "IP-PDU/MPDU" devices take any file by name; it is not even opened.
        verdict.accepted = !checkContent || PackageCheck::checkFileContent(path, &verdict.reason);
    }
    return verdict;
}

void PackageChecker::deliver()
{
    // The empty future set once an answer was given reports itself finished too.
    if (!busy || watcher->future().resultCount() == 0)
        return;
    Verdict verdict = watcher->result();
    if (!verdict.accepted) {
        if (CriticalMsgBox::wouldNest()) {
            QTimer::singleShot(ModalRetryMs, this, &PackageChecker::deliver);
            return;
        }
        qCInfo(lcPackage) << "package rejected:" << path << verdict.reason;
        emit refused(QCoreApplication::translate("UpgradeWid", "its content or signature does not check"));
        CriticalMsgBox(panel, QCoreApplication::translate("UpgradeWid", "Upgrade file content error!, please re-select"));
    } else {
        JobState::instance()->setFilePath(path);
    }
    // The finished future lets its copy go: the run that takes it frees it on
    // its own thread when it ends.
    watcher->setFuture(QFuture<Verdict>());
    busy = false;
    if (kind == Kind::Copy)
        emit copyTaken(verdict.copy);
    else
        emit fileChecked(verdict.accepted);
    releaseOffThisThread(std::move(verdict.copy));
}

void PackageChecker::releaseOffThisThread(std::shared_ptr<const PackageImage> copy)
{
    // Freeing a large copy, a temporary file of hundreds of MiB, takes long:
    // when no run holds it any more, that happens on a thread of the pool.
    if (copy)
        QtConcurrent::run([copy = std::move(copy)] {});
}
