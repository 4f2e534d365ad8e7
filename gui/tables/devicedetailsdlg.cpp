/*
 * Turns an outcome record into pairs of label and value, and shows them as a form in a dialog or
 * as the text of a tool tip. fields() alone decides which values of a record appear and in what
 * order, so both views agree. The dialog copies the values into its labels while it is built and
 * keeps no pointer to the record, so a later change of the record does not reach an open dialog.
 */
#include "gui/tables/devicedetailsdlg.h"

#include "core/run/deviceoutcome.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

// An invalid time becomes an empty text, which addField() then leaves out.
QString timeText(const QDateTime &time)
{
    return time.isValid() ? time.toString(DeviceOutcome::TimeFormat) : QString();
}

void addField(QVector<DeviceDetailsDlg::Field> *fields, const QString &label, const QString &value)
{
    if (!value.isEmpty())
        fields->append({label, value});
}

} // namespace

DeviceDetailsDlg::DeviceDetailsDlg(const QString &address, const DeviceOutcome *outcome, QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Device %1").arg(address));
    setAccessibleName(windowTitle());
    // Closing deletes the dialog, so it must be created with new, and a caller that keeps it needs
    // a pointer that notices the deletion.
    setAttribute(Qt::WA_DeleteOnClose);

    auto *form = new QFormLayout;
    const QVector<Field> shown
        = outcome ? fields(*outcome) : QVector<Field> {{tr("Result"), tr("not ended in this run")}};
    for (const Field &field : shown) {
        auto *value = new QLabel(field.second);
        // A version is the device's own text: never read as markup.
        value->setTextFormat(Qt::PlainText);
        // Selectable to copy a reason or a version; never editable.
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setAccessibleName(field.first);
        form->addRow(field.first + QLatin1Char(':'), value);
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    buttons->button(QDialogButtonBox::Close)->setAccessibleName(tr("Close"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

bool DeviceDetailsDlg::isCurrent(const DeviceOutcome &outcome)
{
    // The engine writes its results in the worker's translation context.
    return outcome.result == QCoreApplication::translate("UpgradeThread", "Current");
}

QVector<DeviceDetailsDlg::Field> DeviceDetailsDlg::fields(const DeviceOutcome &outcome)
{
    QVector<Field> list;
    QString result = outcome.result;
    // Added to a local copy: the record keeps the bare word that isCurrent() compares.
    if (isCurrent(outcome))
        result += tr(" (already on the expected version; nothing sent)");
    addField(&list, tr("Result"), result);
    addField(&list, tr("Reason"), outcome.reason.categoryName());
    addField(&list, tr("Detail"), outcome.reason.detail());
    addField(&list, tr("Held by"), outcome.heldBy);
    addField(&list, tr("Attempt"), outcome.attemptText());
    addField(&list, tr("Version before"), outcome.versionBefore);
    addField(&list, tr("Version after"), outcome.versionAfter);
    // Zero is a real value here and only a negative one leaves the field out. The division drops
    // the fraction: 12,900 ms shows as 12 s.
    if (outcome.backAfterMs >= 0)
        addField(&list, tr("Back after"), tr("%1 s").arg(outcome.backAfterMs / 1000));
    if (outcome.bytesSent > 0)
        addField(&list, tr("Bytes sent"), QString::number(outcome.bytesSent));
    addField(&list, tr("Package"), outcome.packageName);
    addField(&list, tr("Group"), outcome.group);
    addField(&list, tr("Started"), timeText(outcome.started));
    addField(&list, tr("Ended"), timeText(outcome.ended));
    return list;
}

QString DeviceDetailsDlg::toolTipText(const QString &address, const DeviceOutcome *outcome)
{
    if (!outcome)
        return QString();
    QStringList lines {address};
    for (const Field &field : fields(*outcome))
        lines.append(field.first + QStringLiteral(": ") + field.second);
    // Escaped, as a version read from the device could look like markup.
    return Qt::convertFromPlainText(lines.join(QLatin1Char('\n')), Qt::WhiteSpaceNoWrap);
}
