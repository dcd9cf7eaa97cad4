/*
 * Checks how a profile is derived from the claims inside a JWT, from strict decoding of the
 * payload through field fallbacks to the JSON text. Tokens are built by a helper that carries no
 * real signature, since only the payload matters here. A token that cannot be decoded still yields
 * a signed-in profile, just with empty fields.
 */
#include <QByteArray>

#include <gtest/gtest.h>

#include "infra/profile_rules.h"
#include "infra/test_tokens.h"

using namespace velok;
using namespace velok::infra;

namespace {

// `tail` is what follows the payload; passing "" leaves a token of two pieces instead of three.
std::string token(const std::string &claims, bool padded = false, const char *tail = ".sig")
{
    return test::unsigned_jwt(claims, padded, tail);
}

} // namespace

TEST(JwtClaims, StrictBase64UrlPayloadObjects)
{
    const std::string claims = R"({"sub":"u-1","name":"Test User"})";
    EXPECT_EQ(decode_jwt_claims(token(claims)).value()["sub"], "u-1");
    EXPECT_EQ(decode_jwt_claims(token(claims, true)).value()["sub"], "u-1");
    EXPECT_EQ(decode_jwt_claims(token(claims, false, "")).value()["sub"], "u-1"); // two pieces

    EXPECT_FALSE(decode_jwt_claims("no-dots-at-all"));
    EXPECT_FALSE(decode_jwt_claims(token("[1,2]")));
    EXPECT_FALSE(decode_jwt_claims(token("\"text\"")));
    EXPECT_FALSE(decode_jwt_claims(token("{not json")));
    // "+" and "/" belong to the other alphabet; a single left-over character and non-zero pad
    // bits are no base64url.
    const std::string payload = QByteArray("{\"a\":\"\xFB\xFF\"}").toBase64().toStdString();
    // Guards the sample itself: the bytes FB FF 22 encode as "+/8i", so the payload does hold
    // characters outside the URL alphabet.
    ASSERT_NE(payload.find_first_of("+/"), std::string::npos);
    EXPECT_FALSE(decode_jwt_claims("h." + payload + ".s"));
    // Five characters leave one over after a group of four, and its six bits cannot fill a byte.
    EXPECT_FALSE(decode_jwt_claims("h.e30Ae.s"));
    // "e31" carries the same two bytes as "e30" but ends in the spare bits 01 instead of 00, so
    // accepting it would give "{}" two spellings.
    EXPECT_FALSE(decode_jwt_claims("h.e31.s"));
    EXPECT_TRUE(decode_jwt_claims("h.e30.s")); // "{}"
    EXPECT_FALSE(decode_jwt_claims("h.e3=0.s"));
}

TEST(Profile, FieldsAndTheirFallbacks)
{
    struct Case
    {
        std::string claims;
        const char *name;
        const char *email;
        const char *user_id;
    };
    // A name that is missing, empty or not a string gives way to preferred_username, and user_id
    // gives way to sub in the same way. Numbers are not turned into text, and spaces are kept, as
    // in " Ann ".
    const Case cases[] = {
        { R"({"name":"Ann","preferred_username":"ann","email":"a@x","user_id":"7","sub":"s"})",
            "Ann", "a@x", "7" },
        { R"({"name":"","preferred_username":"ann","sub":"s"})", "ann", "", "s" },
        { R"({"name":5,"preferred_username":"ann","user_id":"","sub":"s"})", "ann", "", "s" },
        { R"({"preferred_username":""})", "", "", "" },
        { R"({"email":7,"user_id":3})", "", "", "" },
        { R"({"name":" Ann "})", " Ann ", "", "" },
    };
    for (const Case &c : cases) {
        const Profile p = profile_from_tokens(token(c.claims), "");
        EXPECT_TRUE(p.signed_in);
        EXPECT_EQ(p.name, c.name) << c.claims;
        EXPECT_EQ(p.email, c.email) << c.claims;
        EXPECT_EQ(p.user_id, c.user_id) << c.claims;
        EXPECT_FALSE(p.avatar);
    }
}

TEST(Profile, SignedInStateFromEitherToken)
{
    EXPECT_FALSE(profile_from_tokens("", "").signed_in);
    const Profile refresh_only = profile_from_tokens("", "r");
    EXPECT_TRUE(refresh_only.signed_in);
    EXPECT_EQ(refresh_only.name, "");
    const Profile unreadable = profile_from_tokens("not-a-jwt", "");
    EXPECT_TRUE(unreadable.signed_in);
    EXPECT_EQ(unreadable.user_id, "");
}

TEST(Profile, JsonForm)
{
    // Comparing the dumped text also fixes the key order, and shows that an unset avatar is
    // written as null rather than left out.
    EXPECT_EQ(profile_json(Profile {}).dump(),
        R"({"signedIn":false,"name":"","email":"","userId":"","avatar":null})");
    Profile p = profile_from_tokens(token(R"({"name":"N","sub":"u"})"), "r");
    p.avatar = "data:image/png;base64,AA==";
    EXPECT_EQ(profile_json(p).dump(),
        R"({"signedIn":true,"name":"N","email":"","userId":"u","avatar":"data:image/png;base64,AA=="})");
}
