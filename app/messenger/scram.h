#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velok::messenger {

// Base64 of RFC 4648, standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Refuses anything but canonical input: the alphabet, whole quads, padding only at the end and
// zero bits behind the last character.
core::Result<std::string> base64_decode(std::string_view text);
// The URL-safe alphabet without padding, as JSON Web Tokens carry it.
core::Result<std::string> base64url_decode(std::string_view text);

std::string sha1_digest(std::string_view bytes);
std::string hmac_sha1(std::string_view key, std::string_view message);

// The client's opening message of SCRAM-SHA-1, without channel binding.
struct ScramStart
{
    std::string nonce;
    std::string bare; // client-first-message-bare
    std::string message; // client-first-message
};
ScramStart scram_client_first(std::string_view user, std::string nonce);

struct ScramAnswer
{
    std::string client_final;
    std::string server_signature; // Base64
};

// A server may name any count up to 2^32 - 1; past this one the login is refused instead of
// spending minutes of CPU on it.
inline constexpr uint32_t k_max_scram_iterations = 1'000'000;

// Checks the server-first message and computes the proof. Costly in proportion to the
// iteration count: callers run it off the runtime thread.
// Hi() of RFC 5802; a count of 0 computes U1 alone, as 1 does.
std::string scram_salted_password(
    std::string_view password, std::string_view salt, uint32_t iterations);
core::Result<ScramAnswer> scram_sha1_exchange(std::string_view client_first_bare,
    std::string_view server_first, std::string_view password, std::string_view client_nonce);
// The server-final message carried by the success element's text.
core::Result<void> scram_check_success(
    std::string_view success_text, std::string_view expected_signature);
std::optional<std::string_view> scram_attribute(std::string_view message, std::string_view key);

} // namespace velok::messenger
