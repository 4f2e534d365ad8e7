#pragma once

#include <QWidget>

namespace Ui {
class IpsWid;
}

class AddressImport;

// The zone that builds the job's address list: one typed address, every
// address of a range, or the addresses of a text file. A list replaces the
// job's list only as a whole and only when it was built without error; the
// rules and messages are AddressList's. A file is read off the GUI thread,
// with Import disabled until it is done.
class IpsWid : public QWidget
{
    Q_OBJECT

public:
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
    void importEnded(bool ok, const QStringList &list, const QString &error);
    void replaceIpList(const QStringList &list);
    void showError(const QString &text);

    Ui::IpsWid *ui;
    AddressImport *addressImport;
    // Counts the lists put in place, so that a file read that ends after a
    // newer list was confirmed does not replace it.
    quint64 listChanges = 0;
    quint64 listChangesAtImport = 0;
};
