#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace velok::services {

// Where a service lives: its host labels, tried in order, and the prefix before every path.
struct ServiceRoute
{
    std::string_view name;
    std::vector<std::string_view> labels;
    std::string_view prefix;
};
// The route of a service name (exact, lower case), or none.
const ServiceRoute *service_route(std::string_view name);

// The content type of an uploaded file, by the extension after its last dot.
std::string mime_type_for(std::string_view file_name);

// The query object as "?" and its form-encoded pairs in key order, nulls left out; empty for
// anything but an object with a non-null member.
std::string build_query_string(const json &query);

// The file name a Content-Disposition value gives, the extended "filename*=" form first.
std::optional<std::string> disposition_file_name(std::string_view value);
// Whether a header value may be read as a file name: visible ASCII and tabs only.
bool is_plain_header_value(const QByteArray &value);

// A name inside the double quotes of a part's Content-Disposition: backslash and double quote
// escaped with a backslash, carriage return and line feed percent-encoded so that no name can
// end the header line and start another.
QByteArray quoted_part_name(std::string_view name);

// A multipart/form-data body: the text fields in order, then the part "file".
struct MultipartForm
{
    std::vector<std::pair<std::string, std::string>> fields;
    std::string file_name;
    QByteArray bytes;
};
QByteArray multipart_body(const MultipartForm &form, const QByteArray &boundary);
// A fresh boundary from the system's random source.
QByteArray multipart_boundary();

// The host label that last answered for each service, for the whole run.
class PreferredLabels
{
public:
    // The route's labels with the remembered one (when it is one of them) swapped to the front.
    std::vector<std::string> order(const ServiceRoute &route) const;
    void remember(std::string_view service, std::string_view label);
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_pairs;
};
// The run's one list of remembered labels.
PreferredLabels &preferred_service_labels();
void remember_service_label(std::string_view service, std::string_view label);

// The reply body as {status, data}: JSON when it parses, else its text (invalid UTF-8 replaced).
json status_and_data(int status, const QByteArray &body);

} // namespace velok::services
