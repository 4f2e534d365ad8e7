#include "gui/upgrade/packagechecker.h"

#include "core/logging/logging.h"
#include "core/package/packagecheck.h"
#include "core/package/packageimage.h"
#include "core/run/jobstate.h"
#include "gui/boxes/criticalmsgbox.h"

bool PackageChecker::checkName(QWidget *parent, const QString &fileFieldText)
{
    if (fileFieldText.isEmpty()) {
        CriticalMsgBox(parent, tr("Please select the upgrade file "));
        return false;
    }
    if (!PackageCheck::passesNameTest(fileFieldText)) {
        CriticalMsgBox(parent, tr("Upgrade file format error!, please re-select"));
        return false;
    }
    return true;
}

bool PackageChecker::checkFile(QWidget *parent, const QString &fileFieldText)
{
    if (!checkName(parent, fileFieldText))
        return false;
    // "IP-PDU/MPDU" devices take any file by name; it is not even opened.
    if (JobState::instance()->devType() != 0) {
        QString reason;
        if (!PackageCheck::checkFileContent(fileFieldText, &reason)) {
            qCInfo(lcPackage) << "package rejected:" << fileFieldText << reason;
            CriticalMsgBox(parent, tr("Upgrade file content error!, please re-select"));
            return false;
        }
    }
    JobState::instance()->setFilePath(fileFieldText);
    return true;
}

std::shared_ptr<const PackageImage> PackageChecker::takeCheckedCopy(QWidget *parent,
                                                                    const QString &fileFieldText)
{
    if (!checkName(parent, fileFieldText))
        return nullptr;
    QString reason;
    // "IP-PDU/MPDU" devices take any file by name, but it must be readable.
    const std::shared_ptr<const PackageImage> package
        = PackageCheck::takeCopy(fileFieldText, JobState::instance()->devType() != 0, &reason);
    if (!package) {
        qCInfo(lcPackage) << "package rejected:" << fileFieldText << reason;
        CriticalMsgBox(parent, tr("Upgrade file content error!, please re-select"));
        return nullptr;
    }
    JobState::instance()->setFilePath(fileFieldText);
    return package;
}
