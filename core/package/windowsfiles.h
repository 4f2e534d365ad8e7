#pragma once

#include <QString>

// What Windows makes of file names and its own error codes. The name rules are
// plain text and hold on any system; the front ends and the core apply them on
// Windows only, where such a name opens a device or is refused by the system.
namespace WindowsFiles {

// True for a name Windows gives to a device rather than a file: CON, PRN, AUX,
// NUL, COM0-COM9 and LPT0-LPT9 (superscript digits too), in any case, with or
// without an extension or trailing spaces ("nul.txt", "Com1 .log"). name is a
// bare file name, without a folder.
bool isDeviceName(const QString &name);

// True when Windows accepts name as the last part of a file's path: not a
// device name, none of < > : " / \ | ? * nor a control character, and not
// ending in a dot or a space (Windows would drop them and open another file).
// Otherwise false with the operator's message in *reason.
bool isAcceptedName(const QString &name, QString *reason = nullptr);

// True for a path into Windows' device namespace (\\.\ or \\?\ followed by a
// device, such as \\.\pipe\name or \\.\COM1), which never names a regular file.
bool isDevicePath(const QString &path);

#ifdef Q_OS_WIN
// The system's text for a GetLastError() code, without its line end.
QString errorText(unsigned long code);
#endif

} // namespace WindowsFiles
