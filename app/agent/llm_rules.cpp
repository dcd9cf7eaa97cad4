#include "agent/llm_rules.h"

#include <algorithm>

#include "core/text.h"

namespace velok::agent {

json LlmStreamResult::to_json() const
{
    return json { { "status", status }, { "body", body }, { "aborted", aborted } };
}

std::string_view strip_trailing_slashes(std::string_view text)
{
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

std::string normalized_base(std::string_view base_url)
{
    return std::string(strip_trailing_slashes(core::trim_white_space(base_url)));
}

std::string chat_completions_url(std::string_view base_url)
{
    return std::string(strip_trailing_slashes(base_url)) + "/chat/completions";
}

std::string models_url(std::string_view base_url)
{
    return normalized_base(base_url) + "/models";
}

std::string models_key(std::string_view typed_key, std::string_view base_url,
    const std::optional<std::string> &studio_key, std::string_view saved_base_url,
    std::string_view stored_key)
{
    if (!typed_key.empty())
        return std::string(typed_key);
    if (studio_key)
        return *studio_key;
    if (normalized_base(base_url) == normalized_base(saved_base_url))
        return std::string(stored_key);
    return {};
}

std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return "<unknown status code>";
    }
}

std::vector<std::string> parse_model_ids(const json &body)
{
    std::vector<std::string> ids;
    if (!body.is_object())
        return ids;
    auto data = body.find("data");
    if (data == body.end() || !data->is_array())
        return ids;
    for (const json &item : *data) {
        if (!item.is_object())
            continue;
        auto id = item.find("id");
        if (id != item.end() && id->is_string())
            ids.push_back(id->get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

std::string models_status_error(std::string_view url, int status, const json &body)
{
    std::string message;
    if (body.is_object()) {
        auto error = body.find("error");
        if (error != body.end() && error->is_object()) {
            auto text = error->find("message");
            if (text != error->end() && text->is_string())
                message = text->get<std::string>();
        }
    }
    const std::string whole = std::string(url) + ": " + std::to_string(status) + " "
        + std::string(reason_phrase(status)) + " " + message;
    return std::string(core::trim_white_space(whole));
}

} // namespace velok::agent
