/*
 * Defines the logging categories of the program; the common "pellmore." prefix lets one filter
 * rule such as pellmore.*.info=false cover them together.
 */
#include "app/logging.h"

Q_LOGGING_CATEGORY(lcApp, "pellmore.app")
Q_LOGGING_CATEGORY(lcTargets, "pellmore.targets")
Q_LOGGING_CATEGORY(lcWorker, "pellmore.worker")
Q_LOGGING_CATEGORY(lcPackage, "pellmore.package")
Q_LOGGING_CATEGORY(lcTcp, "pellmore.tcp")
Q_LOGGING_CATEGORY(lcTftp, "pellmore.tftp")
Q_LOGGING_CATEGORY(lcExport, "pellmore.export")
