/*
 * Defines the lcHistory logging category, whose messages can be filtered as velok.history.
 */
#include "history/log.h"

Q_LOGGING_CATEGORY(lcHistory, "velok.history")
