// The window driver (tools/window-driver) is linked into this program as a
// static plugin: a statically linked Qt loads no plugin from a file. Qt creates
// it like a loaded one, when QT_QPA_GENERIC_PLUGINS names it.
#include <QtPlugin>

Q_IMPORT_PLUGIN(WindowDriverPlugin)
