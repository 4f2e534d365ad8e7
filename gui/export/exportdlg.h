#pragma once

#include <QDialog>

namespace Ui {
class ExportDlg;
}

class Excel_SaveThread;
class QTimer;

// Saves the last run's outcome records as a workbook. The upgrade panel owns
// one for the life of the program and shows it with exec(); closing it during
// a save only hides it, and the save's outcome is announced when it ends.
class ExportDlg : public QDialog
{
    Q_OBJECT

public:
    // How often the progress bar follows the save.
    static constexpr int ProgressPollMs = 100;

    explicit ExportDlg(QWidget *parent = nullptr);
    ~ExportDlg() override;

private slots:
    void timeoutDone();
    void on_pushButton_clicked();
    void on_exportBtn_clicked();
    void on_quitBtn_clicked();

private:
    bool checkInputs();
    // The workbook's path without its extension: the folder and the name.
    QString targetPath() const;
    void saveEnded(bool saved);
    void exportFinished();
    void exportFailed();
    void setButtonsEnabled(bool enabled);
    static QString chooserStartDirectory();

    Ui::ExportDlg *ui;
    QTimer *progressTimer;
    Excel_SaveThread *saveThread;
    // The workbook of the save under way or the last one, for its announcement.
    QString savingTo;
};
