#pragma once

#include <QString>

// The rule for the workbook's file name: a plain name that stays in the folder
// it is put in. No front end joins a name to a folder before it has passed.
class ExportName
{
public:
    // True for a name without a separator ("/" or "\"), other than "." and
    // "..", and without control characters or line breaks, on Windows also
    // one that Windows accepts (WindowsFiles::isAcceptedName); otherwise false
    // with the message for the operator in *reason. An empty name passes here:
    // the dialog refuses it with its own message first.
    static bool isPlainFileName(const QString &name, QString *reason = nullptr);
};
