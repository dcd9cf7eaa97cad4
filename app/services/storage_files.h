#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/attachments.h"
#include "core/json.h"
#include "core/result.h"
#include "services/service_request.h"

namespace velok::services {

inline constexpr qint64 k_storage_read_limit = 31457280; // 30 MiB, as for attached files

// One storage file downloaded and read as an attachment record ({name, size, kind, …}).
QCoro::Task<core::Result<json>> read_storage_file(
    const SessionSource &source, std::string id, std::string name);

struct UploadRequest
{
    std::string partition;
    std::optional<std::string> parent;
    std::optional<std::string> attachment;
    std::optional<std::string> name;
    std::optional<std::string> text;
};
using AttachmentLookup = std::function<std::optional<agent::StoredFile>(std::string_view id)>;

// Puts one chat attachment or one written text into the storage; {status, data} as answered.
QCoro::Task<core::Result<json>> upload_to_storage(
    const SessionSource &source, UploadRequest request, AttachmentLookup find);

// One svc_api request: {status, data} for every status.
QCoro::Task<core::Result<json>> service_api(const SessionSource &source, std::string service,
    std::string method, std::string path, json query, json body);

} // namespace velok::services
