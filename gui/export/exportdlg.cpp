#include "gui/export/exportdlg.h"

#include "core/export/excel_savethread.h"
#include "core/export/exportname.h"
#include "core/logging/logging.h"
#include "core/run/jobstate.h"
#include "gui/boxes/criticalmsgbox.h"
#include "gui/boxes/infomsgbox.h"
#include "gui/filedialog.h"
#include "ui_exportdlg.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

namespace {

// What the save thread adds to the path it is given.
const QLatin1String WorkbookExtension(".xlsx");

} // namespace

ExportDlg::ExportDlg(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::ExportDlg)
{
    ui->setupUi(this);
    saveThread = new Excel_SaveThread(this);
    progressTimer = new QTimer(this);
    connect(progressTimer, &QTimer::timeout, this, &ExportDlg::timeoutDone);
    connect(saveThread, &Excel_SaveThread::saveFinished, this, &ExportDlg::saveEnded);

    ui->titleLab->setText(QStringLiteral("File export"));
    ui->label->setText(QStringLiteral("Save path"));
    ui->pushButton->setText(QStringLiteral("Open"));
    ui->label_2->setText(QStringLiteral("File name"));
    ui->exportBtn->setText(QStringLiteral("Export"));
    ui->quitBtn->setText(QStringLiteral("Quit"));
}

ExportDlg::~ExportDlg()
{
    delete ui;
}

void ExportDlg::timeoutDone()
{
    // 100 is kept for the moment the workbook is in place, which only
    // saveFinished tells; every cell written is not yet a saved file.
    ui->progressBar->setValue(qMin(saveThread->progressPercent(), 99));
}

void ExportDlg::on_pushButton_clicked()
{
    QString dir = FileDialog::getExistingDirectory(this, tr("Path select"), chooserStartDirectory());
    if (dir.isEmpty())
        return;
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    // Shown as the system writes paths (backslashes on Windows).
    ui->pathEdit->setText(QDir::toNativeSeparators(dir));
}

void ExportDlg::on_exportBtn_clicked()
{
    const QList<QStringList> rows = JobState::instance()->resultRows();
    if (rows.isEmpty()) {
        InfoMsgBox(this, tr("\nThere is no result to export!!\n"));
        return;
    }
    if (!checkInputs())
        return;

    const QString target = targetPath();
    JobState::instance()->setFilePath(target);
    if (!saveThread->startSave(target, rows))
        return;
    savingTo = target + WorkbookExtension;
    ui->progressBar->setValue(0);
    setButtonsEnabled(false);
    progressTimer->start(ProgressPollMs);
}

void ExportDlg::on_quitBtn_clicked()
{
    if (!progressTimer->isActive())
        close();
    else
        InfoMsgBox(this, tr("\nExport is not complete and cannot be shut down!!\n"));
}

bool ExportDlg::checkInputs()
{
    if (ui->pathEdit->text().isEmpty()) {
        CriticalMsgBox(this, tr("The export path isn't empty！"));
        return false;
    }
    if (ui->fileEdit->text().isEmpty()) {
        CriticalMsgBox(this, tr("The export file name isn't empty！"));
        return false;
    }
    // The name never leads out of the folder.
    QString reason;
    if (!ExportName::isPlainFileName(ui->fileEdit->text(), &reason)) {
        CriticalMsgBox(this, reason);
        return false;
    }
    const QString full = targetPath() + WorkbookExtension;
    if (QFileInfo::exists(full)) {
        CriticalMsgBox(this, QDir::toNativeSeparators(full) + tr("\nFile already exists！!"));
        return false;
    }
    return true;
}

void ExportDlg::saveEnded(bool saved)
{
    progressTimer->stop();
    if (saved)
        exportFinished();
    else
        exportFailed();
}

void ExportDlg::exportFinished()
{
    ui->progressBar->setValue(100);
    setButtonsEnabled(true);
    // The file named as written: a folder typed by hand is easily mistaken.
    InfoMsgBox(this, tr("\nExport successful!!\n") + QDir::toNativeSeparators(savingTo) + QLatin1Char('\n'));
}

void ExportDlg::exportFailed()
{
    ui->progressBar->setValue(0);
    setButtonsEnabled(true);
    // The reason on a line of its own: a missing folder, a refused permission
    // or a full disk each ask something else of the operator.
    const QString reason = saveThread->failureReason();
    CriticalMsgBox(this,
                   tr("\nExport failed!!\n") + (reason.isEmpty() ? QString() : reason + QLatin1Char('\n')));
}

QString ExportDlg::targetPath() const
{
    // One separator between folder and name, whether or not the folder was
    // typed with a trailing one (QDir also reads backslashes on Windows).
    return QDir(ui->pathEdit->text()).filePath(ui->fileEdit->text());
}

void ExportDlg::setButtonsEnabled(bool enabled)
{
    ui->exportBtn->setEnabled(enabled);
    ui->quitBtn->setEnabled(enabled);
}

QString ExportDlg::chooserStartDirectory()
{
#ifdef Q_OS_WIN
    // The drive the results are usually carried away on; where there is no
    // such drive, the documents folder.
    const QString drive = QStringLiteral("E:");
    if (QFileInfo(drive + QLatin1Char('/')).isDir())
        return drive;
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
#else
    return QDir::homePath();
#endif
}
