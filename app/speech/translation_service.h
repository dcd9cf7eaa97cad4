#pragma once

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/source_text.h"

namespace velok::speech {

inline constexpr std::string_view k_no_text = core::source_text("Нет текста для перевода");
inline constexpr std::string_view k_service_unreachable
    = core::source_text("Сервис перевода недоступен: {0}");
inline constexpr std::string_view k_reply_unclear
    = core::source_text("Непонятный ответ сервиса перевода");
inline constexpr std::string_view k_service_said = core::source_text("Сервис перевода: {0}");
inline constexpr std::string_view k_no_translation
    = core::source_text("Сервис перевода не вернул текст");
inline constexpr std::string_view k_service_status
    = core::source_text("Сервис перевода ответил {0}");

// Where translations go: the self-test base + "/__translate/api/translate" while ZARN_E2E and
// ZARN_E2E_MIRELO_BASE are both set (read on every call), else the hosted service.
std::string translation_service_url();

// What a translation service client needs of the program: its user agent and the time limit of
// one exchange.
struct ServiceClient
{
    QByteArray user_agent;
    std::chrono::milliseconds limit { 30'000 };
};

struct TranslationReply
{
    std::string translated;
    std::optional<std::string> detected;
};

// The reply body of any shape the service uses: plain text, a JSON string, objects and arrays
// that hold the text under one of several names; or the service's own message.
core::Result<TranslationReply> parse_translation_reply(std::string_view body);
std::optional<std::string> find_translated_text(const json &value);
std::optional<std::string> find_detected_language(const json &value);

// The request body, compact, members in the service's order; "auto", "" and none send null.
std::string translation_request_body(
    std::string_view text, const std::optional<std::string> &source, std::string_view target);

// One translation: {"translated", "detected", "source", "target"} or one message. No retry.
QCoro::Task<core::Result<json>> translate_via_service(
    ServiceClient client, std::string text, std::optional<std::string> source, std::string target);

// The same request with the language left to the service; the translated text alone.
QCoro::Task<core::Result<std::string>> translate_batch_via_service(
    ServiceClient client, std::string text, std::string target);

} // namespace velok::speech
