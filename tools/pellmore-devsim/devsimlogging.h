#pragma once

#include <QLoggingCategory>

// The simulator's own diagnostics (routes, SNMP), info and above by default;
// "pellmore.devsim.debug=true" adds one line per request not answered. The
// community string never goes to it.
Q_DECLARE_LOGGING_CATEGORY(lcDevsim)
