/*
 * Defines the logging category that the shell's messages are written to.
 */
#include "shell/log.h"

Q_LOGGING_CATEGORY(lcShell, "velok.shell")
