/*
 * Decides whether a service request may be sent by comparing it with a fixed table.
 * is_request_allowed goes through the rows, requires the exact service and method, and lets
 * path_matches compare the paths segment by segment. A request that matches no row is refused, so
 * a new endpoint needs a row here before it can be used.
 */
#include "services/service_allow.h"

#include <array>
#include <vector>

namespace velok::services {

namespace {

// One permitted combination. A pattern segment is literal text, a lone * for one non-empty run of
// id characters, or {a|b} for one of the listed choices. A star within longer text is taken
// literally.
struct ServiceAllowRule
{
    std::string_view service;
    std::string_view method;
    std::string_view pattern;
};

// The endpoints the service tools and the storage commands use, and a few reads of the same
// services; nothing else leaves the program on this road.
constexpr std::array<ServiceAllowRule, 27> k_rules { {
    { "calendar", "GET", "/me/" },
    { "calendar", "GET", "/calendars/" },
    { "calendar", "GET", "/api/dashboard/events/" },
    { "calendar", "GET", "/events/" },
    { "calendar", "POST", "/events/" },
    { "calendar", "GET", "/events/*/" },
    { "calendar", "PATCH", "/events/*/" },
    { "calendar", "DELETE", "/events/*/" },
    { "calendar", "POST", "/api/events/*/invitation-response/" },
    { "contacts", "GET", "/contacts/" },
    { "contacts", "POST", "/contacts/" },
    { "contacts", "GET", "/contacts/*/" },
    { "contacts", "PATCH", "/contacts/*/" },
    { "mail", "GET", "/.well-known/jmap" },
    { "mail", "POST", "/jmap" },
    { "storage", "GET",
        "/storage/{list-personal|list-working|list-available|list-recent|list-companyDoc}/" },
    { "storage", "POST", "/storage/list/{path|size|is-public|secondary-fields|share-users}/" },
    { "storage", "GET", "/storage/disk" },
    { "storage", "GET", "/storage/download/*" },
    { "storage", "POST", "/storage/add/" },
    { "storage", "POST", "/storage/add_dir/" },
    { "storage", "PUT", "/storage/update/*/" },
    { "storage", "POST", "/storage/send_to_rb/" },
    { "storage", "POST", "/storage/action/{move|copy|set_public_file}/" },
    { "webinar", "POST", "/getUrlNewRoom" },
    { "webinar", "GET", "/room/favorites" },
    { "webinar", "GET", "/history" },
} };

// Every piece between separators, the empty ones included.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        // The rest of the text is the last piece, even when empty. "/events/" therefore gives an
        // empty piece, "events" and another empty piece, while "/events" gives only two.
        if (at == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Dot, percent sign and question mark are left out on purpose of the rule: a segment matched by *
// cannot be "..", carry an encoded byte or start a query.
bool is_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
        || c == '_';
}

bool segment_matches(std::string_view pattern, std::string_view segment)
{
    if (pattern == "*") {
        if (segment.empty())
            return false;
        for (char c : segment)
            if (!is_id_char(c))
                return false;
        return true;
    }
    // Empty patterns do occur, from the slash that opens each path, so the size test has to come
    // before front and back are read.
    if (pattern.size() >= 2 && pattern.front() == '{' && pattern.back() == '}') {
        for (std::string_view choice : split(pattern.substr(1, pattern.size() - 2), '|'))
            if (choice == segment)
                return true;
        return false;
    }
    // An empty pattern segment matches only an empty one, so a doubled slash is not overlooked.
    return pattern == segment;
}

bool path_matches(std::string_view pattern, std::string_view path)
{
    const auto want = split(pattern, '/');
    const auto have = split(path, '/');
    // The loop indexes both lists by the length of the first, so the counts must agree. This also
    // makes a trailing slash significant, and a star cannot span several segments.
    if (want.size() != have.size())
        return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (!segment_matches(want[i], have[i]))
            return false;
    return true;
}

} // namespace

bool is_request_allowed(std::string_view service, std::string_view method, std::string_view path)
{
    // For example, DELETE on /events/42/ passes for calendar, while DELETE on /contacts/42/ finds
    // no row, as contacts has only GET and PATCH for that pattern.
    for (const ServiceAllowRule &rule : k_rules)
        if (rule.service == service && rule.method == method && path_matches(rule.pattern, path))
            return true;
    return false;
}

} // namespace velok::services
