// The window driver (tools/window-driver) is linked into this program as a
// static plugin: a statically linked Qt loads no plugin from a file. Qt creates
// it like a loaded one, when QT_QPA_GENERIC_PLUGINS names it.
#include <QtGlobal>
#include <QtPlugin>

Q_IMPORT_PLUGIN(WindowDriverPlugin)

namespace {

// Wine hands no QT_ variable of the Linux environment to a Windows program, so
// the program names the driver itself, before QApplication reads the variable,
// whenever the driver has a log to write (PELLMORE_DRIVER_LOG). A restarted
// instance inherits the setting and is driven too.
const bool driverNamed = [] {
    if (qEnvironmentVariableIsSet("PELLMORE_DRIVER_LOG") && !qEnvironmentVariableIsSet("QT_QPA_GENERIC_PLUGINS"))
        return qputenv("QT_QPA_GENERIC_PLUGINS", "pellmorewindowdriver");
    return false;
}();

} // namespace
