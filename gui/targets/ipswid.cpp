/*
 * Turns what the operator enters in one of three modes into the job's address list. The radio
 * slots enable the inputs of the chosen mode; the confirm slots build a list through AddressList
 * and pass it to replaceIpList(), the one place here that writes to JobState. A file import ends
 * later, in importEnded(), which compares two counters to see whether another list was put in
 * place meanwhile.
 */
#include "gui/targets/ipswid.h"

#include "core/addresses/addressimport.h"
#include "core/addresses/addresslist.h"
#include "core/addresses/ipv4address.h"
#include "core/logging/logging.h"
#include "core/run/jobstate.h"
#include "gui/boxes/criticalmsgbox.h"
#include "gui/filedialog.h"
#include "ui_ipswid.h"

IpsWid::IpsWid(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::IpsWid)
    , addressImport(new AddressImport(this))
{
    ui->setupUi(this);
    connect(addressImport, &AddressImport::finished, this, &IpsWid::importEnded);
    // Called directly because no click has happened yet; it leaves only the single-address field
    // and its button enabled.
    on_radio_2_clicked(true);
    setControlTexts();
}

IpsWid::~IpsWid()
{
    delete ui;
}

bool IpsWid::isIpAddress(const QString &text)
{
    return Ipv4Address::isValid(text);
}

void IpsWid::setControlTexts()
{
    ui->radio_1->setText(QStringLiteral("IP Import"));
    ui->exportBtn->setText(QStringLiteral("Import"));
    ui->radio_2->setText(QStringLiteral("Single IP"));
    ui->btn_1->setText(QStringLiteral("Confirm"));
    ui->radio_3->setText(QStringLiteral("IP scope selection"));
    ui->label->setText(QStringLiteral("Starting IP"));
    ui->label_2->setText(QStringLiteral("Ending IP"));
    ui->btn_2->setText(QStringLiteral("Confirm"));
}

void IpsWid::disableAllInputs()
{
    ui->widget->setEnabled(false);
    ui->exportBtn->setEnabled(false);
    ui->ipEdit->setEnabled(false);
    ui->btn_1->setEnabled(false);
}

void IpsWid::on_radio_1_clicked(bool checked)
{
    disableAllInputs();
    // Switching modes and back during a file read must not enable Import again; importEnded() does
    // that.
    if (checked)
        ui->exportBtn->setEnabled(!addressImport->isRunning());
}

void IpsWid::on_radio_2_clicked(bool checked)
{
    disableAllInputs();
    if (checked) {
        ui->ipEdit->setEnabled(true);
        ui->btn_1->setEnabled(true);
    }
}

void IpsWid::on_radio_3_clicked(bool checked)
{
    disableAllInputs();
    if (checked)
        ui->widget->setEnabled(true);
}

void IpsWid::on_btn_1_clicked()
{
    QStringList list;
    QString error;
    if (AddressList::fromSingle(ui->ipEdit->text(), &list, &error))
        replaceIpList(list);
    else
        showError(error);
}

void IpsWid::on_btn_2_clicked()
{
    const QString startText = ui->startEdit->text();
    const QString endText = ui->endEdit->text();
    QStringList list;
    QString error;
    if (AddressList::fromRange(startText, endText, &list, &error)) {
        replaceIpList(list);
        return;
    }
    // An end below the start is refused and still leaves the job without addresses.
    if (AddressList::isEmptyRange(startText, endText))
        replaceIpList({});
    showError(error);
}

void IpsWid::on_exportBtn_clicked()
{
    const QString path
        = FileDialog::getOpenFileName(nullptr, tr("IP txt File selection"), QStringLiteral("/"));
    if (path.isEmpty() || !addressImport->start(path))
        return;
    // If the count is 3 here and a confirmed address makes it 4, importEnded() finds 4 != 3 and
    // drops the file's result, its error included.
    listChangesAtImport = listChanges;
    ui->exportBtn->setEnabled(false);
}

void IpsWid::importEnded(bool ok, const QStringList &list, const QString &error)
{
    // Comes before the early return, so that a dropped result also frees the button, but only if
    // import is still the chosen mode.
    ui->exportBtn->setEnabled(ui->radio_1->isChecked());
    if (listChanges != listChangesAtImport) {
        qCInfo(lcTargets) << "address file read after a newer list was confirmed; not used";
        return;
    }
    if (ok)
        replaceIpList(list);
    else if (!error.isEmpty())
        showError(error);
}

void IpsWid::replaceIpList(const QStringList &list)
{
    ++listChanges;
    JobState::instance()->setIpList(list);
    qCInfo(lcTargets) << "address list replaced:" << list.size() << "addresses";
}

void IpsWid::showError(const QString &text)
{
    CriticalMsgBox box(this, text);
}
