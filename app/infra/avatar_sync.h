#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// The user's picture between this program and the sign-on web service.

// The account page's avatar: a cropped picture as a data URL becomes the active local avatar
// and is uploaded (the message says whether the upload worked); none removes the avatar on the
// service and, once it agreed, locally.
QCoro::Task<core::Result<std::string>> account_avatar(
    host::AppHost &app, std::optional<std::string> data);
// Uploads a PNG as the user's picture, or withdraws it (`remove`); the failure's text.
QCoro::Task<core::Result<void>> upload_avatar(host::AppHost &app, QByteArray png, bool remove);
// Starts a fetch of the service's picture unless one is cached or one started within 60 s.
void schedule_avatar_fetch(host::AppHost &app);
// Up to four attempts (5, 10 and 15 s apart, one token refresh after a 401); the picture goes
// to the profile.
QCoro::Task<void> fetch_avatar(host::AppHost &app);

// The menu's avatar actions. A picked file: "" when the dialog was cancelled, else its path or
// address.
using AvatarFileChooser = std::function<QCoro::Task<std::optional<QUrl>>(host::AppHost &)>;
void set_avatar_file_chooser(AvatarFileChooser chooser);
QCoro::Task<void> pick_avatar(host::AppHost &app);
QCoro::Task<void> use_service_avatar(host::AppHost &app);
QCoro::Task<void> use_history_avatar(host::AppHost &app, uint64_t index);
QCoro::Task<void> delete_history_avatar(host::AppHost &app, uint64_t index);

} // namespace velok::infra
