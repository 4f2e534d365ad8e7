#include "core/logging/logging.h"

// Info and above by default; debug only when QT_LOGGING_RULES asks for it
// (for example "pellmore.tcp.debug=true"), so a shipped program writes no
// per-block or per-reply lines.
Q_LOGGING_CATEGORY(lcApp, "pellmore.app", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTargets, "pellmore.targets", QtInfoMsg)
Q_LOGGING_CATEGORY(lcWorker, "pellmore.worker", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPackage, "pellmore.package", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTcp, "pellmore.tcp", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTftp, "pellmore.tftp", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSnmp, "pellmore.snmp", QtInfoMsg)
Q_LOGGING_CATEGORY(lcExport, "pellmore.export", QtInfoMsg)
