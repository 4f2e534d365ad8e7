#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Every file chooser of the program goes through here, so that tests can
// answer the next chooser with a path instead of a modal dialog.
class FileDialog
{
public:
    static QString getOpenFileName(QWidget *parent, const QString &caption, const QString &dir,
                                   const QString &filter = QString());
    static QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir);

    // Test support: the next chooser returns this path (an empty one means cancelled)
    // without opening; presets are used in the order given.
    static void presetNext(const QString &path);
    static void clearPresets();
    // Caption and starting directory of the last chooser asked for.
    static QString lastCaption();
    static QString lastDirectory();

private:
    static bool takePreset(const QString &caption, const QString &dir, QString *path);
};
