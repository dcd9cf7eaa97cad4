/*
 * Defines the lcStudio logging category, whose messages are filtered as "velok.studio".
 */
#include "studio/log.h"

Q_LOGGING_CATEGORY(lcStudio, "velok.studio")
