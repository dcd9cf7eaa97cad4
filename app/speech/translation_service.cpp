/*
 * Sends one text to the translation service by HTTP POST and turns the answer into a result or a
 * single message. translate_via_service builds the request, awaits one fetch and parses the body
 * before it looks at the status, so an error reply can still supply its own wording. The parser
 * searches the JSON for the text and, apart from that, for the detected language. The batch
 * variant goes the same way and keeps the text alone. Nothing is remembered between calls.
 */
#include "speech/translation_service.h"

#include <QString>
#include <QUrl>

#include "core/text.h"
#include "infra/session_rules.h"
#include "net/fetch.h"

namespace velok::speech {

namespace {

// The hosted service; its host is a value of this build.
constexpr char k_builtin_translation_url[] = "https://translate.velok.app/api/translate";

// The comparison is exact: "Auto" would be sent as a language code. The request body and the
// result's "source" both rely on this test.
bool counts_as_no_source(const std::optional<std::string> &source)
{
    return !source || source->empty() || *source == "auto";
}

core::Error fill(std::string_view text, std::string value)
{
    return core::fail(core::fill_placeholders(text, { std::move(value) }));
}

} // namespace

std::string translation_service_url()
{
    if (auto base = infra::selftest_base())
        return *base + "/__translate/api/translate";
    return k_builtin_translation_url;
}

// Searches depth first. A string is its own answer, even when empty; numbers, booleans and null
// hold no text.
std::optional<std::string> find_translated_text(const json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_array()) {
        // The optional tells "nothing found yet" from an empty first item: ["a", 5, "b"] gives
        // "a\nb", and ["", "a"] gives "\na".
        std::optional<std::string> joined;
        for (const json &item : value) {
            auto text = find_translated_text(item);
            if (!text)
                continue;
            joined = joined ? *joined + "\n" + *text : *text;
        }
        return joined;
    }
    if (value.is_object()) {
        // The order is the priority. A member without text does not end the search, so {"result":
        // null, "text": "Hi"} gives "Hi".
        for (const char *key : { "translated_text", "translatedText", "translation", "translated",
                 "result", "output", "text", "data" }) {
            auto it = value.find(key);
            if (it == value.end())
                continue;
            if (auto text = find_translated_text(*it))
                return text;
        }
    }
    return std::nullopt;
}

// Tries the known names in order, then does the same inside "data". An empty or non-string value
// moves on to the next name.
std::optional<std::string> find_detected_language(const json &value)
{
    if (!value.is_object())
        return std::nullopt;
    for (const char *key : { "detected_lang", "detected_language", "detected_source_lang",
             "detectedLanguage", "detected", "source_lang" }) {
        auto it = value.find(key);
        if (it == value.end())
            continue;
        const json *v = &*it;
        // Goes down through nested objects, preferring "language" to "code": {"detected":
        // {"language": {"code": "en"}}} gives "en". An object with neither sets the pointer to
        // null, which ends the loop.
        while (v && v->is_object()) {
            auto language = v->find("language");
            auto code = v->find("code");
            v = language != v->end() ? &*language : code != v->end() ? &*code : nullptr;
        }
        if (v && v->is_string() && !v->get_ref<const std::string &>().empty())
            return v->get<std::string>();
    }
    if (auto data = value.find("data"); data != value.end())
        return find_detected_language(*data);
    return std::nullopt;
}

core::Result<TranslationReply> parse_translation_reply(std::string_view body)
{
    // The last argument turns parse exceptions off; bad JSON comes back as a discarded value
    // instead.
    const json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) {
        const std::string_view trimmed = core::trim_white_space(body);
        // A body that is not JSON counts as the translation itself, unless it is blank or starts
        // like a markup page.
        if (trimmed.empty() || trimmed.front() == '<')
            return core::fail(std::string(k_reply_unclear));
        return TranslationReply { std::string(trimmed), std::nullopt };
    }
    // Empty text counts as no translation, so the service's own message is looked for next.
    if (auto text = find_translated_text(value); text && !text->empty())
        return TranslationReply { std::move(*text), find_detected_language(value) };
    if (value.is_object()) {
        for (const char *key : { "error", "detail", "message" }) {
            auto it = value.find(key);
            if (it == value.end())
                continue;
            if (it->is_string())
                return fill(k_service_said, it->get<std::string>());
            if (it->is_null())
                break;
            // A message that is neither a string nor null is shown as its JSON text.
            return fill(k_service_said, it->dump());
        }
    }
    return core::fail(std::string(k_no_translation));
}

std::string translation_request_body(
    std::string_view text, const std::optional<std::string> &source, std::string_view target)
{
    json body = json::object();
    // The member is sent as null and not left out, so the body has the same three members in each
    // request.
    body["source_lang"] = counts_as_no_source(source) ? json(nullptr) : json(*source);
    body["target_lang"] = std::string(target);
    body["text"] = std::string(text);
    return body.dump();
}

QCoro::Task<core::Result<json>> translate_via_service(
    ServiceClient client, std::string text, std::optional<std::string> source, std::string target)
{
    // Blank text is refused before any network use.
    if (core::trim_white_space(text).empty())
        co_return core::fail(std::string(k_no_text));
    // Normalised here so that the result reports "source" as null for "auto" and "" too.
    if (counts_as_no_source(source))
        source.reset();
    net::Request request;
    request.method = "POST";
    request.url = QUrl(QString::fromStdString(translation_service_url()));
    request.headers = { { "Accept", "application/json" }, { "Content-Type", "application/json" } };
    if (!client.user_agent.isEmpty())
        request.headers.emplaceBack("User-Agent", client.user_agent);
    request.body = QByteArray::fromStdString(translation_request_body(text, source, target));
    request.limit = client.limit;
    const net::Reply reply = co_await net::fetch(std::move(request));
    // Two kinds of failure: without an answer the detail is wrapped in the "unreachable" message;
    // after an answer began, the detail is the whole message.
    if (!reply.answered())
        co_return fill(k_service_unreachable, reply.detail.toStdString());
    if (reply.failure != net::Failure::none)
        co_return core::fail(reply.detail.toStdString());
    // The trip through QString replaces invalid UTF-8, so stray bytes do not make the JSON parser
    // reject the body.
    const std::string body = QString::fromUtf8(reply.body).toStdString();
    auto parsed = parse_translation_reply(body);
    if (reply.status >= 200 && reply.status <= 299) {
        if (!parsed)
            co_return core::fail(parsed.error());
        co_return json { { "translated", parsed->translated },
            { "detected", parsed->detected ? json(*parsed->detected) : json(nullptr) },
            { "source", source ? json(*source) : json(nullptr) }, { "target", target } };
    }
    // Outside 200 to 299 a parsed text is not taken as a translation. A 500 with the plain body
    // "Oops" gives the status message, while a 404 with an HTML page gives the "unclear reply"
    // message followed by (404).
    if (!parsed && !parsed.error().empty())
        co_return core::fail(parsed.error() + " (" + std::to_string(reply.status) + ")");
    co_return fill(k_service_status, std::to_string(reply.status));
}

QCoro::Task<core::Result<std::string>> translate_batch_via_service(
    ServiceClient client, std::string text, std::string target)
{
    auto result = co_await translate_via_service(
        std::move(client), std::move(text), std::nullopt, std::move(target));
    if (!result)
        co_return core::fail(result.error());
    // A successful result holds "translated" as a non-empty string, so this get cannot throw.
    co_return (*result)["translated"].get<std::string>();
}

} // namespace velok::speech
