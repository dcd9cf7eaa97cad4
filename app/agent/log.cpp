/*
 * Defines the Qt logging category "velok.agent", used in code as `lcAgent`.
 */
#include "agent/log.h"

Q_LOGGING_CATEGORY(lcAgent, "velok.agent")
