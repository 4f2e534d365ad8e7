#pragma once

#include <QWidget>

namespace Ui {
class IpsWid;
}

// The zone that builds the job's address list: one typed address, every
// address of a range, or the addresses of a text file. A list replaces the
// job's list only as a whole and only when it was built without error.
class IpsWid : public QWidget
{
    Q_OBJECT

public:
    // Larger lists are refused. Ranges and files are counted before anything
    // is expanded, so a range of the whole address space costs nothing.
    static constexpr quint64 MaxListSize = 65536;

    explicit IpsWid(QWidget *parent = nullptr);
    ~IpsWid() override;

    // Whole-text match of the dotted-decimal pattern; nothing may surround it.
    static bool isIpAddress(const QString &text);

private slots:
    void on_radio_1_clicked(bool checked);
    void on_radio_2_clicked(bool checked);
    void on_radio_3_clicked(bool checked);
    void on_btn_1_clicked();
    void on_btn_2_clicked();
    void on_exportBtn_clicked();

private:
    void disableAllInputs();
    void setControlTexts();
    int generateRange(const QString &startText, const QString &endText);
    bool readIpFile(const QString &path, QStringList &list);
    void replaceIpList(const QStringList &list);
    void showTooLarge(quint64 count);
    void showError(const QString &text);

    Ui::IpsWid *ui;
};
