/*
 * Defines the logging category "velok.infra", used for the infrastructure's messages.
 */
#include "infra/infra_log.h"

Q_LOGGING_CATEGORY(lcInfra, "velok.infra")
