/*
 * Defines the lcNet logging category under the name "velok.net".
 */
#include "net/log.h"

Q_LOGGING_CATEGORY(lcNet, "velok.net")
