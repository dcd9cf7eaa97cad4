#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace velok::agent {

// What `llm_stream` resolves with.
struct LlmStreamResult
{
    std::uint16_t status = 0;
    std::string body;
    bool aborted = false;

    json to_json() const;
};

// `text` without every trailing "/".
std::string_view strip_trailing_slashes(std::string_view text);
// `text` without Unicode white space at both ends and every trailing "/" after that: the form in
// which two base URLs are compared.
std::string normalized_base(std::string_view base_url);

// The base without its trailing "/" characters followed by "/chat/completions" (nothing else is
// trimmed or checked).
std::string chat_completions_url(std::string_view base_url);
// The base, trimmed, without its trailing "/" characters, followed by "/models".
std::string models_url(std::string_view base_url);

// The key the model list sends. A typed key always; else the studio's key for the studio's base;
// else the stored agent key, but only to the base it was saved for: a newly typed, unsaved
// address never receives it.
std::string models_key(std::string_view typed_key, std::string_view base_url,
    const std::optional<std::string> &studio_key, std::string_view saved_base_url,
    std::string_view stored_key);

// The model ids of a "/models" reply body (null when the body was no JSON): sorted by bytes,
// without repeats; an empty list when "data" is missing or no array.
std::vector<std::string> parse_model_ids(const json &body);
// The failure of a "/models" reply whose status is not 2xx.
std::string models_status_error(std::string_view url, int status, const json &body);

} // namespace velok::agent
