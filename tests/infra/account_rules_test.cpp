/*
 * Checks the rules that account and appearance data pass on the way in and out: which service
 * calls are let through, how an answer body becomes JSON or text, how look settings travel in
 * cookies and scripts, and how a picture is decoded and uploaded. The tests hand plain values to
 * free functions and compare the results, so they need no server and share no state. Two helpers
 * build the input that is awkward to write by hand, cookies and real PNG bytes. In the allow-list
 * tables the refused rows matter as much as the accepted ones.
 */
#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include "infra/account_rules.h"

using namespace velok;
using namespace velok::infra;

namespace {

// The domain goes in exactly as given, leading dots, capitals or empty string included, because
// the matching tests depend on those forms.
QNetworkCookie cookie(const char *name, const char *value, const char *domain)
{
    QNetworkCookie c(name, value);
    c.setDomain(QString::fromLatin1(domain));
    c.setPath(QStringLiteral("/"));
    return c;
}

// Uses Qt's real encoder, so the bytes carry a genuine PNG signature, which the lenient avatar
// reader needs to see before it accepts a body.
QByteArray png_of(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// The method passes through upper_method first, so its case does not matter, while service and
// path must match to the letter. Nothing is trimmed or normalised: a leading space, a missing
// slash, a query or a fragment is enough for a refusal.
TEST(AccountAllowList, OnlyTheListedServiceCallsPass)
{
    struct Case
    {
        const char *service, *method, *path;
        bool allowed;
    };
    const Case cases[] = {
        { "ssopwa", "get", "/user/", true },
        { "ssopwa", "Get", "/user/", true },
        { "ssopwa", "GET", "/user", false }, // no final slash
        { "ssopwa", "GET", "/user/?x=1", false },
        { "ssopwa", "GET", "/user/#f", false },
        { "Ssopwa", "GET", "/user/", false },
        { "ssopwa", "DELETE", "/user/", false },
        { "ssopwa", "POST", "/api/pgp-keys/", true },
        { "ssopwa", "GET", "/api/pgp-keys/", false },
        { "ssopwa", "patch", "/update-settings/", true },
        { "ssopwa", "PUT", "/update-settings/", false },
        { "notification", "GET", "/users/me/settings", true },
        { "notification", "PUT", "/users/me/settings", true },
        { "notification", "DELETE", "/users/me/settings", false },
        { "notification", "GET", "/users/me/settings/", false },
        { "notification", "GET", "/USERS/me/settings", false },
        { "ssopwa", "GET", "/users/me/settings", false },
        { "api-storage", "GET", "/user/", false },
        { "ssopwa", " GET", "/user/", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(account_request_allowed(c.service, upper_method(c.method), c.path), c.allowed)
            << c.service << " " << c.method << " " << c.path;
    // Full Unicode upper-casing: "ß" is no ASCII letter, and the method still does not match.
    EXPECT_EQ(upper_method("straße"), "STRASSE");
}

// Here the method goes in without upper_method. The session row takes one non-empty segment of
// ASCII letters, digits and hyphens, so "3f2a-BC-09" passes, while a further slash, a percent
// escape, a dot, a query or a non-ASCII letter does not.
TEST(AccountAllowList, RealmCallsAndTheSessionIdRow)
{
    struct Case
    {
        const char *method, *path;
        bool allowed;
    };
    const Case cases[] = {
        { "GET", "/account", true },
        { "POST", "/account", true },
        { "DELETE", "/account", false },
        { "GET", "/account/", false },
        { "GET", "/account/sessions/devices", true },
        { "GET", "/account/sessions", true },
        { "DELETE", "/account/sessions", true },
        { "DELETE", "/account/sessions/3f2a-BC-09", true },
        { "DELETE", "/account/sessions/", false },
        { "DELETE", "/account/sessions/a/b", false },
        { "DELETE", "/account/sessions/a%2Fb", false },
        { "DELETE", "/account/sessions/a.b", false },
        { "DELETE", "/account/sessions/a?x", false },
        { "DELETE", "/account/sessions/a b", false },
        { "DELETE", "/account/sessions/é", false },
        { "GET", "/account/sessions/abc", false },
        { "POST", "/account/sessions", false },
        { "PUT", "/account", false },
    };
    for (const Case &c : cases)
        EXPECT_EQ(keycloak_request_allowed(c.method, c.path), c.allowed)
            << c.method << " " << c.path;
}

// The flag decides only what a blank body becomes: null when it is true, the unchanged text when
// it is false. Otherwise a body that parses is returned as JSON and one that does not is returned
// as a string.
TEST(AccountAnswer, BodiesBecomeJsonOrText)
{
    EXPECT_EQ(account_answer_data("", false), "");
    EXPECT_EQ(account_answer_data("", true), nullptr);
    EXPECT_EQ(account_answer_data("   ", false), "   ");
    EXPECT_EQ(account_answer_data(" \n ", true), nullptr);
    EXPECT_EQ(account_answer_data("OK", false), "OK");
    EXPECT_EQ(account_answer_data("<html>502</html>", true), "<html>502</html>");
    // The three bytes in front are a UTF-8 byte order mark, which must be skipped for the object
    // behind it to parse.
    EXPECT_EQ(account_answer_data("\xEF\xBB\xBF{\"a\":1}", false), json({ { "a", 1 } }));
    EXPECT_EQ(account_answer_data("[1,2]", true), json::array({ 1, 2 }));
}

TEST(LookCookies, ValuesRoundTripThroughTheCodec)
{
    EXPECT_EQ(encode_look_value("Public Sans Variable"), "Public%20Sans%20Variable");
    EXPECT_EQ(encode_look_value(true), "true");
    EXPECT_EQ(encode_look_value(16), "16");
    EXPECT_EQ(encode_look_value(nullptr), "null");
    // The plus, ampersand and percent sign have to be escaped, since the decoder reads a bare plus
    // as a space and stops at a bare ampersand.
    EXPECT_EQ(encode_look_value("a+b&c%d"), "a%2Bb%26c%25d");
    // Escaping works on UTF-8 bytes, so this single letter gives two escapes, D1 and 8F.
    EXPECT_EQ(encode_look_value("я"), "%D1%8F");
    EXPECT_EQ(encode_look_value("*-._"), "*-._");
    for (const char *text : { "Public Sans Variable", "a+b&c%d", "Тёмная тема", "x*y-z._" })
        EXPECT_EQ(decode_look_value(QByteArray::fromStdString(encode_look_value(text))),
            QString::fromUtf8(text));
    // Written elsewhere: "+" is a space, "&" ends the value, a stray "%" stays.
    EXPECT_EQ(decode_look_value("two+words"), "two words");
    EXPECT_EQ(decode_look_value("left&right"), "left");
    EXPECT_EQ(decode_look_value("100%"), "100%");
    // Neither escape is complete: "zz" is not hexadecimal and "%4" lacks its second digit, so both
    // stay as literal text.
    EXPECT_EQ(decode_look_value("%zz%4"), "%zz%4");
}

// Leading dots are ignored, however many there are. What remains must equal the host or end in a
// dot plus the host, which is why "evilcorp.example" fails although its last letters agree. The
// comparison is case-sensitive, and an empty domain matches nothing.
TEST(LookCookies, OnlyTheHostAndItsSubdomainsMatch)
{
    const std::string host = "corp.example";
    EXPECT_TRUE(cookie_domain_matches(cookie("language", "ru", "corp.example"), host));
    EXPECT_TRUE(cookie_domain_matches(cookie("language", "ru", ".corp.example"), host));
    EXPECT_TRUE(cookie_domain_matches(cookie("language", "ru", "..corp.example"), host));
    EXPECT_TRUE(cookie_domain_matches(cookie("language", "ru", ".pwa.corp.example"), host));
    EXPECT_FALSE(cookie_domain_matches(cookie("language", "ru", "evilcorp.example"), host));
    EXPECT_FALSE(cookie_domain_matches(cookie("language", "ru", "Corp.Example"), host));
    EXPECT_FALSE(cookie_domain_matches(cookie("language", "ru", ""), host));

    // The list mixes what must be kept with what must be dropped: access_token is no look setting,
    // and the "de" cookie belongs to a foreign domain. That leaves two language cookies and four
    // look cookies in all.
    const QList<QNetworkCookie> all { cookie("language", "ru", ".corp.example"),
        cookie("access_token", "t", ".corp.example"), cookie("font_size", "16", "corp.example"),
        cookie("language", "en", "pwa.corp.example"), cookie("language", "de", "evilcorp.example"),
        cookie("font_family", "Public%20Sans", ".corp.example") };
    EXPECT_EQ(infra_cookies_named(all, { "language" }, host).size(), 2);
    EXPECT_EQ(infra_look_cookies(all, host).size(), 4);
    // The later of two cookies of one name wins.
    EXPECT_EQ(look_cookie_values(all, host),
        json({ { "language", "en" }, { "font_size", "16" }, { "font_family", "Public Sans" } }));
    EXPECT_EQ(describe_cookies({}), "none");
    QNetworkCookie bare("contrast", "hight");
    // A leading dot is dropped from the printed domain, and a cookie with neither domain nor path
    // shows a question mark in their place.
    EXPECT_EQ(describe_cookies({ all[0], bare }), "language=ru@corp.example/, contrast=hight@?");
}

TEST(PlatformLook, MergingKeepsEveryOtherMember)
{
    const json stored
        = { { "language", "ru" }, { "theme", { { "fontSize", 16 } } }, { "stamp", "5" } };
    // The patch brings a stamp of its own, "1", but the third argument wins, so a caller cannot
    // set the stamp through the patch.
    const json merged = merge_platform_look(
        stored, { { "theme", { { "colorScheme", "dark" } } }, { "stamp", "1" } }, "99");
    EXPECT_EQ(merged,
        json({ { "language", "ru" }, { "theme", { { "fontSize", 16 }, { "colorScheme", "dark" } } },
            { "stamp", "99" } }));
    // One level only: an object inside "theme" is replaced whole.
    const json nested
        = merge_platform_look({ { "theme", { { "x", { { "a", 1 }, { "b", 2 } } } } } },
            { { "theme", { { "x", { { "c", 3 } } } } } }, "1");
    EXPECT_EQ(nested["theme"]["x"], json({ { "c", 3 } }));
    // A patch of another kind leaves the look and its stamp.
    EXPECT_EQ(merge_platform_look(stored, "dark", "100"), stored);
    // Anything stored that is no object starts from the empty one.
    EXPECT_EQ(merge_platform_look(json::array(), { { "language", "en" } }, "7"),
        json({ { "language", "en" }, { "stamp", "7" } }));
}

TEST(PlatformLook, TheInitScriptNamesItsHost)
{
    const json look = { { "language", "ru" }, { "stamp", "1" } };
    const std::string script = look_init_script_text(look, "corp.example");
    EXPECT_NE(script.find("H = \"corp.example\""), std::string::npos);
    // Both scripts embed the look as dumped JSON and end in a call that takes it. The init script
    // passes false as the last argument and the apply script passes true, so the two must not be
    // swapped.
    EXPECT_NE(script.find(look.dump() + ", false); })();"), std::string::npos);
    EXPECT_EQ(look_apply_script(look).substr(0, 10), "(function ");
    EXPECT_NE(look_apply_script(look).find(look.dump() + ", true)"), std::string::npos);
    // Quote, newline and backslash are escaped so that the text stays one literal inside a script;
    // the Cyrillic letter is left as it is.
    EXPECT_EQ(json_literal("a\"b\nc\\д"), "\"a\\\"b\\nc\\\\д\"");
    EXPECT_EQ(step_text("profile", 12), "profile 12 ms");
    EXPECT_EQ(step_text("look", std::nullopt), "look TIMEOUT");
}

// This decoder is strict and reports where the input goes wrong. Surrounding whitespace and a
// missing "data:" prefix are still accepted.
TEST(AvatarData, TheAccountPagesPictureNeedsPaddedBase64)
{
    const QByteArray png = png_of(3, 2);
    const std::string url = "data:image/png;base64," + png.toBase64().toStdString();
    auto decoded = decode_avatar_data(url);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, png);
    EXPECT_EQ(*decode_avatar_data("  " + png.toBase64().toStdString() + "\n"), png);
    // Everything up to the comma is dropped, and the rest is read as base64 even though the prefix
    // does not say so: "QUJD" gives "ABC".
    EXPECT_EQ(*decode_avatar_data("data:,QUJD"), "ABC");
    EXPECT_NE(decode_avatar_data("QU*D").error().find("offset 2"), std::string::npos);
    EXPECT_NE(decode_avatar_data("QUJ").error().find("length"), std::string::npos);
    EXPECT_NE(decode_avatar_data("Q===").error().find("padding"), std::string::npos);
    // Offsets count from zero, so the fault is reported at the "D", the first character after the
    // padding, and not at the "=" itself.
    EXPECT_NE(decode_avatar_data("QU=D").error().find("offset 3"), std::string::npos);
}

// Unlike the strict decoder, this one accepts line breaks and missing padding, and takes the
// picture from an object member, a JSON string or the bare body. The decoded bytes must still look
// like a picture.
TEST(AvatarData, TheServicesReplyIsReadLeniently)
{
    const QByteArray png = png_of(4, 4);
    const QByteArray b64 = png.toBase64();
    QByteArray broken = b64;
    broken.insert(10, "\r\n");
    QByteArray jpeg_like = "\xff\xd8\xff\xe0rest";
    const json object
        = { { "image_base64", "data:image/jpeg;base64," + jpeg_like.toBase64().toStdString() } };
    EXPECT_EQ(decode_avatar_reply(QByteArray::fromStdString(object.dump())), jpeg_like);
    EXPECT_EQ(decode_avatar_reply(QByteArray::fromStdString(
                  json({ { "image_base64", broken.toStdString() } }).dump())),
        png);
    // The bare body without its "=".
    QByteArray unpadded = b64;
    // Base64 ends in zero, one or two "=" depending on the input length, so the loop works for
    // whatever size the encoder produced.
    while (unpadded.endsWith('='))
        unpadded.chop(1);
    EXPECT_EQ(decode_avatar_reply(unpadded), png);
    EXPECT_EQ(decode_avatar_reply(QByteArray::fromStdString(json(b64.toStdString()).dump())), png);
    EXPECT_FALSE(decode_avatar_reply(R"({"image_base64": null})"));
    EXPECT_FALSE(decode_avatar_reply(R"({"other": "x"})"));
    // Valid base64 alone is not enough: this decodes without error, but to plain text, and is
    // refused.
    EXPECT_FALSE(decode_avatar_reply(QByteArray("plain text").toBase64()));
    EXPECT_FALSE(decode_avatar_reply("{not json but not base64 either}"));
}

// Compares the whole body byte for byte, because multipart parsing depends on the CRLF pairs, the
// blank line before the data and the two extra dashes after the last boundary.
TEST(AvatarData, TheFormCarriesOnePicturePart)
{
    const QByteArray form = avatar_form("PNGDATA", "bnd");
    EXPECT_EQ(form,
        "--bnd\r\nContent-Disposition: form-data; name=\"image\"; filename=\"avatar.png\"\r\n"
        "Content-Type: image/png\r\n\r\nPNGDATA\r\n--bnd--\r\n");
}
