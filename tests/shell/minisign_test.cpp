/*
 * Checks the verification of minisign signatures on update packages, using a test signer that
 * produces keys and signatures on the spot. A public key is parsed first, then the signature file
 * and the package are verified against it. Each refusal is matched by its error text, which shows
 * at which check the input was stopped.
 */
#include <QList>

#include <gtest/gtest.h>

#include "context/builtin_config.h"
#include "fakes/minisign_signer.h"
#include "shell/minisign.h"

using namespace velok;
using namespace velok::shell;
using velok::test::MinisignSigner;

TEST(Minisign, GoodSignaturesOfBothForms)
{
    const MinisignSigner signer;
    // The length is explicit because the text contains a NUL: 17 bytes before it, the NUL and 10
    // after it make 28. Without it the array would end at the NUL.
    const QByteArray package("the package bytes\0with a NUL", 28);
    auto key = parse_minisign_public_key_base64(signer.public_key_base64());
    ASSERT_TRUE(key.ok()) << key.error();
    for (bool prehashed : { true, false }) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        auto r = verify_minisign(*key, signer.sign(package, prehashed), package);
        EXPECT_TRUE(r.ok()) << r.error();
    }
}

TEST(Minisign, RefusedSignatures)
{
    const MinisignSigner signer;
    const MinisignSigner other;
    const QByteArray package = "the package";
    const QByteArray good = signer.sign(package);
    auto key = *parse_minisign_public_key_base64(signer.public_key_base64());

    // The same key under another id: only the signature check itself can refuse it.
    MinisignPublicKey other_key = *parse_minisign_public_key(other.public_key_file());
    other_key.key_id = key.key_id;

    QList<QByteArray> lines = good.split('\n');
    QByteArray forged_comment
        = lines[0] + "\n" + lines[1] + "\ntrusted comment: other\n" + lines[3] + "\n";
    QByteArray sig = QByteArray::fromBase64(lines[1]);
    // The decoded signature starts with its two-letter algorithm name, "Ed" or "ED"; an X in front
    // matches neither.
    sig[0] = 'X';
    QByteArray bad_algorithm
        = lines[0] + "\n" + sig.toBase64() + "\n" + lines[2] + "\n" + lines[3] + "\n";

    // A foreign signature is refused by its key id. A tampered package and a wrong key with the
    // right id pass that comparison, so both end with the same mismatch error from the signature
    // check.
    const struct
    {
        const char *name;
        MinisignPublicKey key;
        QByteArray signature;
        QByteArray message;
        const char *error;
    } cases[] = {
        { "tampered package", key, good, "the package!", "the update's signature does not match" },
        { "signed with another key", key, other.sign(package), package,
            "the update is signed with another key" },
        { "wrong key with the right id", other_key, good, package,
            "the update's signature does not match" },
        { "trusted comment changed", key, forged_comment, package,
            "the update's signature comment does not match" },
        { "unknown algorithm", key, bad_algorithm, package,
            "the update signature uses an unknown algorithm" },
        { "not a signature file", key, "hello", package,
            "the update signature is not a minisign signature" },
        { "empty", key, "", package, "the update signature is not a minisign signature" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify_minisign(c.key, c.signature, c.message);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Minisign, PublicKeyForms)
{
    const MinisignSigner signer;
    const QByteArray file = signer.public_key_file();
    EXPECT_TRUE(parse_minisign_public_key(file).ok());
    // The second line of the key file is the bare key, accepted without its comment line.
    EXPECT_TRUE(parse_minisign_public_key(file.split('\n')[1]).ok());
    // "AAAA" is valid base64 but decodes to three bytes, too few for a key.
    EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nAAAA\n").ok());
    EXPECT_FALSE(parse_minisign_public_key_base64("!!!").ok());
    EXPECT_FALSE(parse_minisign_public_key_base64("").ok());

    // The key built into the program is a real minisign key of the documented length.
    const json &section = context::builtin_config().updater;
    const std::string pubkey = section["pubkey"].get<std::string>();
    EXPECT_EQ(pubkey.size(), 152u);
    EXPECT_TRUE(parse_minisign_public_key_base64(QByteArray::fromStdString(pubkey)).ok());
}
