#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velok::infra {

// Who is signed in, as the access token's claims tell it; built afresh on every request.
struct Profile
{
    bool signed_in = false; // a token cookie exists (the refresh token alone counts)
    std::string name;
    std::string email;
    std::string user_id;
    std::optional<std::string> avatar; // a data URL
};

// The payload of a JWT as a JSON object: the second piece, strict base64url without padding
// (trailing "=" dropped first). The signature and expiry are not looked at; none when the
// token cannot be read or its payload is no object.
std::optional<json> decode_jwt_claims(std::string_view token);

// The profile the two tokens give, without avatar.
Profile profile_from_tokens(std::string_view access_token, std::string_view refresh_token);

// The profile as the front-end reads it: "signedIn", "name", "email", "userId", "avatar" (null
// when there is none), in that order.
json profile_json(const Profile &profile);

} // namespace velok::infra
