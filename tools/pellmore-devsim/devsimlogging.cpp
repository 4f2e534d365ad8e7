/*
 * Defines the simulator's logging category, enabled from info level upwards.
 */
#include "devsimlogging.h"

Q_LOGGING_CATEGORY(lcDevsim, "pellmore.devsim", QtInfoMsg)
