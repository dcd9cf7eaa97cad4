/*
 * Defines the logging category under which the services code writes its warnings.
 */
#include "services/notif_log.h"

Q_LOGGING_CATEGORY(lcNotif, "velok.services.notif")
