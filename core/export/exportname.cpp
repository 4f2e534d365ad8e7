/*
 * Decides whether a text can serve as a bare file name, testing one rule after another and
 * reporting the first one broken through fail, as a translated message.
 */
#include "core/export/exportname.h"

#include <QCoreApplication>

#ifdef Q_OS_WIN
#include "core/package/windowsfiles.h"
#endif

#include <algorithm>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("ExportDlg", text);
}

// Gives false so that a caller can set the message and refuse in one statement; a null reason
// drops the text.
bool fail(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
    return false;
}

// C0 and C1 controls, DEL, and the Unicode line and paragraph separators.
bool isControl(QChar c)
{
    // The two separators have Unicode categories of their own, so the control category does not
    // cover them.
    return c.category() == QChar::Other_Control || c == QChar::LineSeparator
           || c == QChar::ParagraphSeparator;
}

} // namespace

bool ExportName::isPlainFileName(const QString &name, QString *reason)
{
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return fail(reason, tr("The export file name can't contain \"/\" or \"\\\"！"));
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return fail(reason, tr("The export file name can't be \".\" or \"..\"！"));
    if (std::any_of(name.begin(), name.end(), isControl))
        return fail(reason, tr("The export file name can't contain a line break or control character！"));
#ifdef Q_OS_WIN
    // Windows opens a device for CON or NUL and refuses < > : " | ? *.
    QString why;
    if (!name.isEmpty() && !WindowsFiles::isAcceptedName(name, &why))
        return fail(reason, tr("The export file name can't be used on Windows: %1！").arg(why));
#endif
    return true;
}
