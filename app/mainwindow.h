/*
 * Declares the main window; the form and the job state are held by pointer, so forward
 * declarations are enough here.
 */
#pragma once

#include <QMainWindow>

namespace Ui {
class MainWindow;
}

class JobState;

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

private:
    void createZones();

    Ui::MainWindow *ui;
    JobState *jobState = nullptr;
};
