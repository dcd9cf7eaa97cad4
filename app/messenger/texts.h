/*
 * Holds Russian failure texts as compile-time constants, some with a "{0}" that with_value fills
 * in at run time. A text without a placeholder can go to core::fail directly, as the stanza code
 * does.
 */
#pragma once

#include <string>
#include <string_view>

#include "core/source_text.h"

namespace velok::messenger {

// The messenger's failures meant for the user; the front-end translates them.
inline constexpr std::string_view k_no_answer = core::source_text("Мессенджер не отвечает");
// Covers an ended socket, a "close" element from the server, and a write to an unconnected socket
// that has no error text of its own.
inline constexpr std::string_view k_closed = core::source_text("Мессенджер закрыл соединение");
inline constexpr std::string_view k_unreachable = core::source_text("Мессенджер недоступен: {0}");
inline constexpr std::string_view k_error_reply = core::source_text("Мессенджер: {0}");
inline constexpr std::string_view k_login_refused
    = core::source_text("Мессенджер не принял вход ({0})");
inline constexpr std::string_view k_no_mechanism
    = core::source_text("Мессенджер: нет подходящего способа входа ({0})");
inline constexpr std::string_view k_unexpected_answer
    = core::source_text("Мессенджер: неожиданный ответ при входе");
inline constexpr std::string_view k_bad_signature
    = core::source_text("Мессенджер: подпись сервера не совпала");
// The failure of an iq exchange that meets more than k_max_collected other stanzas before its
// reply.
inline constexpr std::string_view k_too_many_stanzas
    = core::source_text("Мессенджер: слишком много сообщений в ответе");

// A text with its "{0}" replaced by `value`.
inline std::string with_value(std::string_view text, std::string_view value)
{
    return core::fill_placeholders(text, { std::string(value) });
}

} // namespace velok::messenger
