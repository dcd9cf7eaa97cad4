/*
 * Runs the client side of a SCRAM-SHA-1 login with a fixed nonce, so that proofs and signatures
 * can be compared with known texts. Data flows from scram_client_first, whose bare part goes into
 * scram_sha1_exchange with the server's first message, to scram_check_success, which takes the
 * signature the exchange computed. Other tests feed the exchange altered server messages and
 * iteration counts and compare the error texts exactly. The Base64 tests pin the strict decoding
 * that the salt depends on.
 */
#include <gtest/gtest.h>

#include "messenger/scram.h"

using namespace velok::messenger;

namespace {

const std::string k_nonce = "fyko+d2lbbFgONRv9qkxdawL";
// The server nonce must begin with the whole client nonce; here it is k_nonce plus
// "3rfcNHYJY1ZVvWVs7j".
const std::string k_server_first
    = "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";

} // namespace

TEST(Scram, Rfc5802Example)
{
    // The message is the bare part behind the header "n,,". That header comes back in the final
    // message as c=biws, its Base64 form.
    const ScramStart start = scram_client_first("user", k_nonce);
    EXPECT_EQ(start.message, "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL");
    auto answer = scram_sha1_exchange(start.bare, k_server_first, "pencil", k_nonce);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->client_final,
        "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=");
    EXPECT_EQ(answer->server_signature, "rmF9pqV8S7suAoZWja4dJRkFsKQ=");

    // The blank in front and the newline behind the Base64 text must not spoil the check.
    EXPECT_TRUE(scram_check_success(
        " " + base64_encode("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=") + "\n", answer->server_signature)
                    .ok());
    // In turn: another signature, no text, broken Base64, a signature without "v=", and a stray
    // byte behind the right one. They share one error text.
    for (const std::string &bad : { base64_encode("v=AAAAAAAAAAAAAAAAAAAAAAAAAAA="), std::string(),
             std::string("not base64!"), base64_encode("rmF9pqV8S7suAoZWja4dJRkFsKQ="),
             base64_encode("v=rmF9pqV8S7suAoZWja4dJRkFsKQ=\xff") }) {
        auto r = scram_check_success(bad, answer->server_signature);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "Мессенджер: подпись сервера не совпала");
    }
}

TEST(Scram, UserNameEscapingAndAttributeOrder)
{
    // A comma separates attributes and "=" starts the escapes, so both are escaped in the name:
    // "a=b,c" becomes "a=3Db=2Cc".
    EXPECT_EQ(scram_client_first("a=b,c", "N").bare, "n=a=3Db=2Cc,r=N");
    auto forward = scram_sha1_exchange("n=user,r=" + k_nonce, k_server_first, "pencil", k_nonce);
    // Attributes are found by name, so their order is free and the extra m=ext does not stop the
    // exchange.
    auto reordered = scram_sha1_exchange("n=user,r=" + k_nonce,
        "i=4096,s=QSXCR+Q6sek8bf92,m=ext,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j", "pencil",
        k_nonce);
    ASSERT_TRUE(reordered.ok()) << reordered.error();
    // The AuthMessage holds the server's text as sent, so only the check of values is shared.
    EXPECT_EQ(scram_attribute("i=1,s=,r=x", "s"), "");
    // The whole name must match, and the value runs on past further "=" signs.
    EXPECT_FALSE(scram_attribute("i=1,rr=x", "r"));
    EXPECT_EQ(scram_attribute("r=a=b", "r"), "a=b");
    EXPECT_TRUE(forward.ok());
}

TEST(Scram, ServerFirstFaults)
{
    struct Case
    {
        std::string server_first, error;
    };
    // The faults are found in the order nonce, salt, iteration count: "r=other" has no salt
    // either, yet the nonce is reported. 4294967296 does not fit 32 bits and counts as no number,
    // while 4294967295 is read and then refused as too large.
    const Case cases[] = {
        { "s=QSXCR+Q6sek8bf92,i=4096", "SCRAM: no nonce" },
        { "r=other", "SCRAM: bad server nonce" },
        { "r=fyko", "SCRAM: bad server nonce" },
        { "r=" + k_nonce + "x,i=1", "SCRAM: no salt" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf9,i=1", "Base64: bad length" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf9=,i=1", "Base64: bad padding" },
        { "r=" + k_nonce + ",s=QSX*R+Q6sek8bf92,i=1", "Base64: invalid character" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf92", "SCRAM: no iteration count" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf92,i=", "SCRAM: no iteration count" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf92,i=12a", "SCRAM: no iteration count" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf92,i=-1", "SCRAM: no iteration count" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf92,i= 1", "SCRAM: no iteration count" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf92,i=4294967296", "SCRAM: no iteration count" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf92,i=4294967295", "SCRAM: iteration count too large" },
        { "r=" + k_nonce + ",s=QSXCR+Q6sek8bf92,i=1000001", "SCRAM: iteration count too large" },
    };
    for (const auto &c : cases) {
        auto r = scram_sha1_exchange("n=user,r=" + k_nonce, c.server_first, "pencil", k_nonce);
        ASSERT_FALSE(r.ok()) << c.server_first;
        EXPECT_EQ(r.error(), c.error) << c.server_first;
    }
}

TEST(Scram, IterationCounts)
{
    // The first round is done whatever the count is, so 0 gives the same key as 1.
    EXPECT_EQ(
        scram_salted_password("pencil", "salt", 0), scram_salted_password("pencil", "salt", 1));
    EXPECT_NE(
        scram_salted_password("pencil", "salt", 2), scram_salted_password("pencil", "salt", 1));
    auto count = [](std::string_view i) {
        return scram_sha1_exchange("n=user,r=" + k_nonce,
            "r=" + k_nonce + ",s=QSXCR+Q6sek8bf92,i=" + std::string(i), "pencil", k_nonce);
    };
    // A leading plus reads as the number; a nonce the server left as it was still passes.
    auto plus = count("+4096");
    ASSERT_TRUE(plus.ok()) << plus.error();
    EXPECT_TRUE(count("0").ok());
}

TEST(Base64, CanonicalOnly)
{
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(*base64_decode("Zm8="), "fo");
    EXPECT_EQ(*base64_decode(""), "");
    // "Zm9=" has the right length, but "9" leaves a set bit that "fo" does not need; the canonical
    // text is "Zm8=".
    for (const char *bad : { "Zm8", "Zm9=", "Zg=", "Z===", "Zm=v", "Zm8=Zm8=" })
        EXPECT_FALSE(base64_decode(bad).ok()) << bad;
    // The URL alphabet has "-" and "_" for "+" and "/", and padding may be absent. A single
    // character holds just 6 bits, too few for a byte.
    EXPECT_EQ(*base64url_decode("eyJhIjoi-_8ifQ"), std::string("{\"a\":\"\xfb\xff\"}"));
    EXPECT_FALSE(base64url_decode("a").ok());
}
