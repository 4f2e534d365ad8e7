#pragma once

#include <QCoreApplication>
#include <QString>

#include <memory>

class PackageImage;
class QWidget;

// The package check as the upgrade panel runs it: the name test for every
// device type, the content test for "UPGRADE SAFELY", a message box on each
// rejection, and the path stored in the job record on acceptance only.
class PackageChecker
{
    // The messages belong to the upgrade panel's translation context.
    Q_DECLARE_TR_FUNCTIONS(UpgradeWid)

public:
    // `fileFieldText` is the text of the panel's file field at the moment of the
    // call; message boxes open modally over `parent`. Returns whether accepted.
    static bool checkFile(QWidget *parent, const QString &fileFieldText);
    // The same check at the start of a run, made on a private copy of the file
    // that the run then sends: null (after a message box) when rejected.
    static std::shared_ptr<const PackageImage> takeCheckedCopy(QWidget *parent, const QString &fileFieldText);

private:
    static bool checkName(QWidget *parent, const QString &fileFieldText);
};
