/*
 * Implements the client side of SCRAM-SHA-1 and the Base64 forms that the login needs.
 * scram_client_first makes the opening message; its bare part and nonce go into
 * scram_sha1_exchange together with the server's reply, which yields the final message and the
 * signature expected from the server. scram_check_success then compares that signature with what
 * the server sends at the end. Both sides sign the same concatenated messages, so the texts passed
 * between these steps must stay byte for byte as sent and received.
 */
#include "messenger/scram.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/base64.h"
#include "core/text.h"
#include "core/utf8.h"
#include "messenger/strings.h"
#include "messenger/texts.h"

namespace velok::messenger {

namespace {

constexpr std::string_view k_alphabet
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8
            | uint8_t(bytes[i + 2]);
        out += k_alphabet[n >> 18];
        out += k_alphabet[(n >> 12) & 63];
        out += k_alphabet[(n >> 6) & 63];
        out += k_alphabet[n & 63];
    }
    // One or two bytes are left over; the missing ones count as zero and "=" fills the group to
    // four characters. "M" (0x4D) gives the indexes 19 and 16, so "TQ==".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const uint32_t n
            = uint32_t(uint8_t(bytes[i])) << 16 | (two ? uint32_t(uint8_t(bytes[i + 1])) << 8 : 0);
        out += k_alphabet[n >> 18];
        out += k_alphabet[(n >> 12) & 63];
        out += two ? k_alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

core::Result<std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return core::fail("Base64: bad length");
    size_t pad = 0;
    // At most two "=" are taken off, the most that valid padding has; a third stays in the text
    // handed to the decoder.
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    return core::decode_base64_unpadded(text.substr(0, text.size() - pad), false, true);
}

core::Result<std::string> base64url_decode(std::string_view text)
{
    return core::decode_base64_unpadded(text, true, false);
}

std::string sha1_digest(std::string_view bytes)
{
    unsigned char out[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), out);
    return std::string(reinterpret_cast<const char *>(out), sizeof out);
}

std::string hmac_sha1(std::string_view key, std::string_view message)
{
    // The buffer fits the largest digest OpenSSL has; len receives the actual size, 20 bytes for
    // SHA-1.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()),
        reinterpret_cast<const unsigned char *>(message.data()), message.size(), out, &len);
    return std::string(reinterpret_cast<const char *>(out), len);
}

std::string scram_salted_password(
    std::string_view password, std::string_view salt, uint32_t iterations)
{
    // This is PBKDF2 with a single output block, whose number 1 is appended as four big-endian
    // bytes. The explicit length 4 keeps the zero bytes, at which a plain C string would end.
    std::string u = hmac_sha1(password, std::string(salt) + std::string("\0\0\0\1", 4));
    std::string salted = u;
    // The first round is already done above, so a count of 4096 runs this loop 4095 times.
    for (uint32_t k = 1; k < iterations; ++k) {
        u = hmac_sha1(password, u);
        salted = xor_bytes(std::move(salted), u);
    }
    return salted;
}

ScramStart scram_client_first(std::string_view user, std::string nonce)
{
    ScramStart s;
    // "=" must be escaped before ",": the other way round, the "=" of a new "=2C" would be escaped
    // again. "a=b,c" becomes "a=3Db=2Cc".
    const std::string escaped = replace_all(replace_all(std::string(user), "=", "=3D"), ",", "=2C");
    s.bare = "n=" + escaped + ",r=" + nonce;
    // "n,," declares no channel binding and no authorization identity. The bare part is kept
    // separately because the signed text leaves this header out.
    s.message = "n,," + s.bare;
    s.nonce = std::move(nonce);
    return s;
}

// Returns a view into `message`, so it is valid only as long as that text. Only the first "="
// after the key separates: in "r=abc,s=QQ==,i=4096" the key "s" gives "QQ==".
std::optional<std::string_view> scram_attribute(std::string_view message, std::string_view key)
{
    size_t start = 0;
    for (;;) {
        const size_t comma = message.find(',', start);
        const std::string_view part = message.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (part.size() > key.size() && part.starts_with(key) && part[key.size()] == '=')
            return part.substr(key.size() + 1);
        if (comma == std::string_view::npos)
            return std::nullopt;
        start = comma + 1;
    }
}

core::Result<ScramAnswer> scram_sha1_exchange(std::string_view client_first_bare,
    std::string_view server_first, std::string_view password, std::string_view client_nonce)
{
    const auto r = scram_attribute(server_first, "r");
    if (!r)
        return core::fail("SCRAM: no nonce");
    // The server must extend the client's own nonce, which ties its reply to this login and not to
    // an earlier one.
    if (!r->starts_with(client_nonce))
        return core::fail("SCRAM: bad server nonce");
    const auto s = scram_attribute(server_first, "s");
    if (!s)
        return core::fail("SCRAM: no salt");
    auto salt = base64_decode(*s);
    if (!salt)
        return core::fail(salt.error());
    const auto i_text = scram_attribute(server_first, "i");
    const auto iterations = i_text ? parse_unsigned(*i_text) : std::nullopt;
    // Checked before the cast to uint32_t below, which would otherwise cut a larger count down
    // silently.
    if (!iterations || *iterations > 0xFFFFFFFFu)
        return core::fail("SCRAM: no iteration count");
    // The server picks the count and each round costs an HMAC, so the limit bounds the time spent
    // here.
    if (*iterations > k_max_scram_iterations)
        return core::fail("SCRAM: iteration count too large");

    const std::string salted = scram_salted_password(password, *salt, uint32_t(*iterations));
    const std::string client_key = hmac_sha1(salted, "Client Key");
    const std::string stored_key = sha1_digest(client_key);
    // "biws" is the Base64 of "n,,", so it must change together with the header in
    // scram_client_first. The nonce is the full one from the server.
    const std::string without_proof = "c=biws,r=" + std::string(*r);
    const std::string auth_message
        = std::string(client_first_bare) + "," + std::string(server_first) + "," + without_proof;
    // The server can compute the same HMAC from its stored key, XOR it out of the proof and hash
    // the result to check it, so the client key is never sent bare.
    const std::string proof = xor_bytes(client_key, hmac_sha1(stored_key, auth_message));
    const std::string server_key = hmac_sha1(salted, "Server Key");
    return ScramAnswer { without_proof + ",p=" + base64_encode(proof),
        base64_encode(hmac_sha1(server_key, auth_message)) };
}

core::Result<void> scram_check_success(
    std::string_view success_text, std::string_view expected_signature)
{
    // Undecodable text, a missing "v=" and a wrong signature all give this one error.
    const auto mismatch = core::fail(std::string(k_bad_signature));
    const auto decoded = base64_decode(core::trim_white_space(success_text));
    if (!decoded || !core::is_utf8(*decoded))
        return mismatch;
    const std::string_view final_message = *decoded;
    // The rest after "v=" must equal the signature entirely, compared in its Base64 form, so
    // anything following it is a mismatch.
    if (!final_message.starts_with("v=") || final_message.substr(2) != expected_signature)
        return mismatch;
    return {};
}

} // namespace velok::messenger
