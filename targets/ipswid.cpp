/*
 * Turns one typed address, a range or a text file into the address list of the shared job. The
 * three radio buttons decide which inputs are enabled, and three push buttons each start one way
 * of building a list. All three ways check their input and end in replaceIpList(), which hands the
 * list to JobState; the widget keeps no list of its own. Errors are reported through showError().
 */
#include "targets/ipswid.h"

#include "app/criticalmsgbox.h"
#include "app/filedialog.h"
#include "app/jobstate.h"
#include "app/logging.h"
#include "targets/ipv4address.h"
#include "ui_ipswid.h"

#include <QFile>
#include <QSet>

#include <optional>

namespace {

// Both bounds have passed the pattern; an end below the start gives nothing.
quint64 rangeSize(const QString &startText, const QString &endText)
{
    const std::optional<quint32> start = Ipv4Address::toValue(startText);
    const std::optional<quint32> end = Ipv4Address::toValue(endText);
    if (!start || !end || *start > *end)
        return 0;
    return quint64(*end) - *start + 1;
}

// A line is read up to its first NUL byte; surrounding white space and the
// line ends of files written on Windows do not count.
QString cleanLine(const QByteArray &line)
{
    QString text = QString::fromUtf8(line.constData()).trimmed();
    text.remove(QStringLiteral("\r\n"));
    return text;
}

} // namespace

IpsWid::IpsWid(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::IpsWid)
{
    // Comes first because the next two calls use the widgets it creates. It also connects the
    // slots named on_..._clicked by name, so a renamed slot would still compile but no longer be
    // called.
    ui->setupUi(this);
    on_radio_2_clicked(true);
    setControlTexts();
}

IpsWid::~IpsWid()
{
    // The Ui object is no QObject and has no parent, so it is freed here; the widgets it points to
    // belong to this widget's child tree.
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
    // Each radio slot starts from this all-off state and enables only its own inputs, so the
    // previous choice does not matter. Qt disables the children of a widget along with it.
    ui->widget->setEnabled(false);
    ui->exportBtn->setEnabled(false);
    ui->ipEdit->setEnabled(false);
    ui->btn_1->setEnabled(false);
}

void IpsWid::on_radio_1_clicked(bool checked)
{
    disableAllInputs();
    if (checked)
        ui->exportBtn->setEnabled(true);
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
    // Kept exactly as typed: the pattern already refuses surrounding spaces.
    const QString text = ui->ipEdit->text();
    if (!isIpAddress(text)) {
        showError(tr("%1 isn't IP address!!").arg(text));
        return;
    }
    replaceIpList({text});
}

void IpsWid::on_btn_2_clicked()
{
    const QString startText = ui->startEdit->text();
    const QString endText = ui->endEdit->text();
    if (!isIpAddress(startText)) {
        showError(tr("The start IP:%1 isn't IP address!!").arg(startText));
        return;
    }
    if (!isIpAddress(endText)) {
        showError(tr("%1 isn't IP address!!").arg(endText));
        return;
    }
    const quint64 count = rangeSize(startText, endText);
    if (count > MaxListSize) {
        showTooLarge(count);
        return;
    }
    if (generateRange(startText, endText) == 0)
        showError(tr("It is an error for generating IP address!!"));
}

void IpsWid::on_exportBtn_clicked()
{
    const QString path
        = FileDialog::getOpenFileName(nullptr, tr("IP txt File selection"), QStringLiteral("/"));
    if (path.isEmpty())
        return;
    QStringList list;
    // On false the message has already been shown and the list may be partly filled, so it is
    // dropped and the job keeps its previous list.
    if (readIpFile(path, list))
        replaceIpList(list);
}

int IpsWid::generateRange(const QString &startText, const QString &endText)
{
    // The bounds are read as decimal by the same parser the network uses, so
    // 010.0.0.1 starts the range at 10.0.0.1.
    QStringList list;
    const quint64 count = rangeSize(startText, endText);
    if (count > 0) {
        // Safe to dereference: a count above zero means that both bounds were parsed. The int cast
        // below relies on the caller having checked the count against MaxListSize.
        const quint64 start = *Ipv4Address::toValue(startText);
        list.reserve(int(count));
        // Counted in 64 bits so that an end of 255.255.255.255 cannot wrap.
        for (quint64 value = start; value < start + count; ++value)
            list.append(Ipv4Address::fromValue(quint32(value)));
    }
    replaceIpList(list);
    return list.size();
}

bool IpsWid::readIpFile(const QString &path, QStringList &list)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcTargets) << "cannot open address file" << path << file.errorString();
        showError(tr("Cannot open the file %1!!").arg(path));
        return false;
    }
    // Past the limit the file is still read to the end, without growing the
    // list, so that the message gives the real number of addresses.
    QSet<QString> seen;
    quint64 lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QByteArray line = file.readLine();
        // Not at the end, yet nothing was read: this is a read error, because even a blank line
        // yields its line end.
        if (line.isEmpty()) {
            qCWarning(lcTargets) << "cannot read address file" << path << file.errorString();
            showError(tr("Cannot open the file %1!!").arg(path));
            return false;
        }
        const QString text = cleanLine(line);
        if (seen.contains(text))
            continue;
        // One bad line, a blank one included, refuses the whole file. The number shown is the
        // line's place in the file, since repeated lines are counted before they are skipped.
        if (!isIpAddress(text)) {
            showError(tr("%1th，%2 isn't IP address!!").arg(QString::number(lineNumber), text));
            return false;
        }
        // The set holds every distinct text, while the list stops growing at the limit. With 70000
        // distinct addresses the list ends at 65536 entries and the message reports 70000.
        seen.insert(text);
        if (quint64(list.size()) < MaxListSize)
            list.append(text);
    }
    if (quint64(seen.size()) > MaxListSize) {
        showTooLarge(quint64(seen.size()));
        return false;
    }
    return true;
}

void IpsWid::replaceIpList(const QStringList &list)
{
    JobState::instance()->setIpList(list);
    qCInfo(lcTargets) << "address list replaced:" << list.size() << "addresses";
}

void IpsWid::showTooLarge(quint64 count)
{
    showError(tr("The IP list is too large: %1 addresses, at most 65536!!").arg(count));
}

void IpsWid::showError(const QString &text)
{
    CriticalMsgBox box(this, text);
}
