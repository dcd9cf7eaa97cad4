/*
 * Defines the logging category that speech code writes to, "velok.speech".
 */
#include "speech/log.h"

Q_LOGGING_CATEGORY(lcSpeech, "velok.speech")
