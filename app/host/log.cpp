/*
 * Defines the logging category under which host code writes its messages.
 */
#include "host/log.h"

Q_LOGGING_CATEGORY(lcHost, "velok.host")
