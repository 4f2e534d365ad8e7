#pragma once

#include <QString>
#include <QStringList>

// What the operator entered for a run, handed to the instance that a Break of
// an "IP-PDU/MPDU" run starts, so that its window shows them again: the device
// type, the user name, the target list and the package path. Never the
// password. Kept in a small JSON file that only its owner can read.
struct RunInputs
{
    // The hand-over is small: 65,536 addresses take about 1.3 MB.
    static constexpr qint64 MaxFileBytes = 4 * 1024 * 1024;
    // The argument that names the file to the new instance.
    static constexpr const char *Option = "--restore-inputs";

    int devType = 1;
    QString userName;
    QStringList targets;
    QString packagePath;

    // A new file in the temporary folder, readable by its owner only; its path,
    // or an empty string with a reason.
    QString writeToTemporaryFile(QString *error = nullptr) const;
    // Reads what writeToTemporaryFile() wrote: false with a reason for
    // anything else, a file that is no regular file or too large, an unknown
    // device type or a target that is no IPv4 address.
    static bool readFrom(const QString &path, RunInputs *inputs, QString *error = nullptr);
};
