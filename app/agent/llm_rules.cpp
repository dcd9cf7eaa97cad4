/*
 * Pure rules for the chat client: how addresses are joined and compared, which key is sent, and
 * how a model list or its error is read from JSON. They do no I/O and keep no state, and JSON of
 * an unexpected shape leads to an empty list or a missing message instead of an exception.
 */
#include "agent/llm_rules.h"

#include <algorithm>

#include "core/http_status.h"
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
    // A studio key that is present but empty still wins, so the stored key is not tried after it.
    if (studio_key)
        return *studio_key;
    if (normalized_base(base_url) == normalized_base(saved_base_url))
        return std::string(stored_key);
    return {};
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
    // `unique` drops only neighbours, so it relies on the sort above.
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
    // Without a message this ends in a space, as in "URL: 404 Not Found ", which the trim removes.
    const std::string whole = std::string(url) + ": " + std::to_string(status) + " "
        + std::string(core::http_reason_phrase(status)) + " " + message;
    return std::string(core::trim_white_space(whole));
}

} // namespace velok::agent
