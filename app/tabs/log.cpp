/*
 * Defines the logging category that tab code writes its messages to.
 */
#include "tabs/log.h"

Q_LOGGING_CATEGORY(lcTabs, "velok.tabs")
