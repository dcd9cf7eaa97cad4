/*
 * Defines the "velok.settings" log category, where refused login offers are noted.
 */
#include "settings/log.h"

Q_LOGGING_CATEGORY(lcSettings, "velok.settings")
