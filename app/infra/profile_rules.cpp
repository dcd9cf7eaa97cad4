/*
 * Turns a pair of tokens into a profile, and a profile into JSON, without keeping state. Either
 * token alone counts as signed in, but the details come from the access token's claims only.
 */
#include "infra/profile_rules.h"

#include "core/base64.h"

namespace velok::infra {

namespace {

// RFC 4648 base64url without padding; left-over bits must be zero.
std::optional<std::string> decode_base64url(std::string_view text)
{
    auto decoded = core::decode_base64_unpadded(text, true, true);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

const std::string *string_claim(const json &claims, const char *key)
{
    auto it = claims.find(key);
    if (it == claims.end() || !it->is_string())
        return nullptr;
    // The pointer refers into `claims` and is valid only as long as that object lives unchanged.
    return &it->get_ref<const std::string &>();
}

} // namespace

std::optional<json> decode_jwt_claims(std::string_view token)
{
    const size_t first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    std::string_view payload = token.substr(first + 1);
    // From "h.p.s" this keeps "p". Without a second dot `find` gives npos and `substr` keeps the
    // whole rest, so "h.p" gives "p" too.
    payload = payload.substr(0, payload.find('.'));
    while (!payload.empty() && payload.back() == '=')
        payload.remove_suffix(1);
    const auto decoded = decode_base64url(payload);
    if (!decoded)
        return std::nullopt;
    json claims = json::parse(*decoded, nullptr, false);
    if (claims.is_discarded() || !claims.is_object())
        return std::nullopt;
    return claims;
}

Profile profile_from_tokens(std::string_view access_token, std::string_view refresh_token)
{
    Profile p;
    if (access_token.empty() && refresh_token.empty())
        return p;
    // With only a refresh token, or an unreadable access token, the user is still signed in and
    // the other fields keep their defaults.
    p.signed_in = true;
    const auto claims = decode_jwt_claims(access_token);
    if (!claims)
        return p;
    if (const auto *name = string_claim(*claims, "name"); name && !name->empty())
        p.name = *name;
    else if (const auto *user = string_claim(*claims, "preferred_username"))
        p.name = *user;
    if (const auto *email = string_claim(*claims, "email"))
        p.email = *email;
    // An empty or non-string "user_id" falls back to "sub", which is taken even when empty; the
    // name above follows the same pattern.
    if (const auto *id = string_claim(*claims, "user_id"); id && !id->empty())
        p.user_id = *id;
    else if (const auto *sub = string_claim(*claims, "sub"))
        p.user_id = *sub;
    return p;
}

json profile_json(const Profile &profile)
{
    return { { "signedIn", profile.signed_in }, { "name", profile.name },
        { "email", profile.email }, { "userId", profile.user_id },
        { "avatar", profile.avatar ? json(*profile.avatar) : json(nullptr) } };
}

} // namespace velok::infra
