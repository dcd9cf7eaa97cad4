/*
 * Carries out the storage and general service calls on top of `service_request`, and turns each
 * reply into JSON or a failure text. A download is checked at its head, then for size, and its
 * bytes are read as an attachment on a worker thread. An upload builds a form from an attachment
 * or from text and, like the general call, returns the service's status with its data whatever
 * that status is. The session source is held by reference across the awaits, so the caller must
 * keep it alive until the task ends.
 */
#include "services/storage_files.h"

#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <exception>

#include "agent/file_kinds.h"

namespace velok::services {

namespace {

bool is_success(int status)
{
    return status >= 200 && status <= 299;
}

// The exact length a reply announces, when its header is one plain number.
std::optional<qint64> announced_length(const QList<std::pair<QByteArray, QByteArray>> &headers)
{
    // Header names are compared in lower case because HTTP ignores their case. A value that is not
    // a number, or is negative, is passed over and the search goes on.
    for (const auto &[key, value] : headers) {
        if (key.toLower() != "content-length")
            continue;
        bool ok = false;
        const qint64 n = value.trimmed().toLongLong(&ok);
        if (ok && n >= 0)
            return n;
    }
    return std::nullopt;
}

bool blank(const std::string &text)
{
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

} // namespace

QCoro::Task<core::Result<json>> read_storage_file(
    const SessionSource &source, std::string id, std::string name)
{
    ReadPolicy policy;
    policy.body_limit = k_storage_read_limit;
    // A reply without an announced length is let through, since only reading can tell its size;
    // `body_limit` then cuts it. An announced 31457280 bytes is still read, one more is refused.
    policy.keep_reading = [](int status, const auto &headers) {
        if (!is_success(status))
            return false;
        const auto length = announced_length(headers);
        return !length || *length <= k_storage_read_limit;
    };
    auto request = service_request(
        source, "storage", "GET", "/storage/download/" + id, nullptr, std::monostate {}, policy);
    auto reply = co_await request;
    if (!reply)
        co_return core::fail(reply.error());
    // The status comes before `head_only` because the policy refuses failed replies too. In the
    // other order a 404 would be reported as a file that is too large.
    if (!is_success(reply->status))
        co_return core::fail("Хранилище: " + std::to_string(reply->status));
    if (reply->head_only)
        co_return core::fail("file too large to read");
    // The service's own name replaces the caller's, and it is the name handed to the attachment
    // reader. When the header is absent, not plain or names no file, the caller's name stays.
    if (const auto disposition = reply->header("content-disposition");
        disposition && is_plain_header_value(*disposition)) {
        if (auto from_header = disposition_file_name(disposition->toStdString()))
            name = std::move(*from_header);
    }
    // A body that goes on past the bound is not read further.
    if (reply->over_limit)
        co_return agent::unreadable_attachment(
            name, std::uint64_t(reply->received), agent::k_too_large_note);
    // Going over the limit still yields a record that says so, but a body that broke off is a
    // failure: part of a file must not pass for the whole.
    if (reply->read_error)
        co_return core::fail(reply->read_error->toStdString());
    // Reading a large file can take long, so it runs off the calling thread. The lambda owns the
    // name and the bytes and needs nothing from this coroutine; `reply->body` must not be used
    // after the move.
    QFuture<core::Result<json>> read
        = QtConcurrent::run([name, bytes = std::move(reply->body)]() -> core::Result<json> {
              try {
                  return agent::extract_attachment(name, bytes);
              } catch (const std::exception &e) {
                  return core::fail(std::string("the file could not be read: ") + e.what());
              }
          });
    auto done = qCoro(read).waitForFinished();
    co_return co_await done;
}

QCoro::Task<core::Result<json>> upload_to_storage(
    const SessionSource &source, UploadRequest request, AttachmentLookup find)
{
    MultipartForm form;
    // An attachment wins over text when both are given, and its stored name serves unless the
    // request brings one that is not blank. Text has no name of its own, so there one is required.
    if (request.attachment) {
        std::optional<agent::StoredFile> file = find(*request.attachment);
        if (!file)
            co_return core::fail(
                "the attached file is no longer available: ask the user to attach it again");
        form.bytes = std::move(file->bytes);
        form.file_name
            = request.name && !blank(*request.name) ? *request.name : std::move(file->name);
    } else if (!request.text) {
        co_return core::fail("nothing to upload");
    } else {
        if (!request.name || blank(*request.name))
            co_return core::fail("a file name is needed");
        form.bytes = QByteArray::fromStdString(*request.text);
        form.file_name = *request.name;
    }
    form.fields.emplace_back("partition", request.partition);
    if (request.parent && !request.parent->empty())
        form.fields.emplace_back("parent", *request.parent);
    auto sent = service_request(
        source, "storage", "POST", "/storage/add/", nullptr, std::move(form), ReadPolicy {});
    auto reply = co_await sent;
    if (!reply)
        co_return core::fail(reply.error());
    if (reply->over_limit)
        co_return core::fail(k_reply_too_large);
    // A body that broke off is replaced by an empty one, so a partial answer is not taken for
    // data. The status did arrive and is still returned.
    co_return status_and_data(reply->status, reply->read_error ? QByteArray() : reply->body);
}

QCoro::Task<core::Result<json>> service_api(const SessionSource &source, std::string service,
    std::string method, std::string path, json query, json body)
{
    ServiceRequestBody payload;
    // A null body leaves the variant at its first alternative, which means a request without a
    // body rather than one that sends the JSON word null.
    if (!body.is_null())
        payload = std::move(body);
    auto sent = service_request(source, std::move(service), std::move(method), std::move(path),
        std::move(query), std::move(payload), ReadPolicy {});
    auto reply = co_await sent;
    if (!reply)
        co_return core::fail(reply.error());
    if (reply->over_limit)
        co_return core::fail(k_reply_too_large);
    co_return status_and_data(reply->status, reply->read_error ? QByteArray() : reply->body);
}

} // namespace velok::services
