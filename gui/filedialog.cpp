/*
 * Answers a chooser request from a program-wide queue of preset paths if one is waiting, and
 * otherwise opens Qt's dialog. Both choosers ask takePreset first, which notes the caption and
 * directory either way.
 */
#include "gui/filedialog.h"

#include <QFileDialog>

namespace {

struct Presets
{
    QStringList paths;
    QString caption;
    QString directory;
};

Presets &presets()
{
    static Presets p;
    return p;
}

} // namespace

// The result, not the path, tells whether a preset was taken: an empty preset path is a valid
// answer too.
bool FileDialog::takePreset(const QString &caption, const QString &dir, QString *path)
{
    Presets &p = presets();
    p.caption = caption;
    p.directory = dir;
    if (p.paths.isEmpty())
        return false;
    *path = p.paths.takeFirst();
    return true;
}

QString FileDialog::getOpenFileName(QWidget *parent, const QString &caption, const QString &dir,
                                    const QString &filter)
{
    QString path;
    if (takePreset(caption, dir, &path))
        return path;
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString FileDialog::getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir)
{
    QString path;
    if (takePreset(caption, dir, &path))
        return path;
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

void FileDialog::presetNext(const QString &path)
{
    presets().paths.append(path);
}

// Drops the unused paths only; the last caption and directory stay readable.
void FileDialog::clearPresets()
{
    presets().paths.clear();
}

QString FileDialog::lastCaption()
{
    return presets().caption;
}

QString FileDialog::lastDirectory()
{
    return presets().directory;
}
