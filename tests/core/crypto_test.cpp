/*
 * Checks AES-256-GCM sealing and opening, and the source of random bytes. The fixed answers pin
 * the sealed layout, ciphertext with the tag behind it. The refusal test then seals one text and
 * opens it again with one input altered per row. The constants below are shared by both GCM tests
 * and never changed in place.
 */
#include <gtest/gtest.h>
#include <set>

#include "core/crypto.h"

using namespace velok;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

const QByteArray k_key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const QByteArray k_nonce = hex("cafebabefacedbaddecaf888");
const QByteArray k_aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
// 60 bytes, three cipher blocks of 16 and 12 bytes more, so the last block is a partial one.
const QByteArray k_plain = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                               "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");

} // namespace

// The published AES-256-GCM test cases (empty text, one zero block, text with associated data):
// sealing gives exactly the ciphertext and tag, opening gives the text back.
TEST(Crypto, GcmKnownAnswers)
{
    const struct
    {
        // The sealed form is as long as the text plus a 16-byte tag: 16 bytes for the empty text,
        // 32 for one block, 76 for the 60-byte text.
        QByteArray key, nonce, plain, aad, sealed;
    } cases[] = {
        { QByteArray(32, '\0'), QByteArray(12, '\0'), {}, {},
            hex("530f8afbc74536b9a963b4f1c4cb738b") },
        { QByteArray(32, '\0'), QByteArray(12, '\0'), QByteArray(16, '\0'), {},
            hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919") },
        { k_key, k_nonce, k_plain, k_aad,
            hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7"
                "b0"
                "8b1056828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b") },
    };
    for (const auto &c : cases) {
        const auto sealed = core::gcm_seal(c.key, c.nonce, c.plain, c.aad);
        ASSERT_TRUE(sealed);
        // Compared as hex so that a mismatch prints readably.
        EXPECT_EQ(sealed->toHex(), c.sealed.toHex());
        EXPECT_EQ(core::gcm_open(c.key, c.nonce, c.sealed, c.aad), c.plain);
    }
}

// Any change to the key, nonce, data, tag or associated data, and any wrong size, opens
// nothing; nothing half-decrypted comes out.
TEST(Crypto, GcmRefusesWhatDoesNotMatch)
{
    const QByteArray sealed = *core::gcm_seal(k_key, k_nonce, k_plain, k_aad);
    // Takes its array by value, so the shared constants keep their bytes. XOR with 1 turns exactly
    // one bit and therefore always changes the byte.
    auto flip = [](QByteArray b, qsizetype at) {
        b[at] = char(b[at] ^ 0x01);
        return b;
    };
    const struct
    {
        const char *what;
        // The sizes sit on both sides of the limits. The last 16 bytes alone are long enough to
        // hold a tag, so only the tag check can refuse them, while 15 bytes cannot hold one at
        // all.
        QByteArray key, nonce, sealed, aad;
    } cases[] = {
        { "key", flip(k_key, 0), k_nonce, sealed, k_aad },
        { "nonce", k_key, flip(k_nonce, 11), sealed, k_aad },
        { "first byte", k_key, k_nonce, flip(sealed, 0), k_aad },
        { "tag", k_key, k_nonce, flip(sealed, sealed.size() - 1), k_aad },
        { "associated data", k_key, k_nonce, sealed, flip(k_aad, 3) },
        { "no associated data", k_key, k_nonce, sealed, {} },
        { "cut short", k_key, k_nonce, sealed.left(sealed.size() - 1), k_aad },
        { "only a tag's length", k_key, k_nonce, sealed.right(core::k_gcm_tag_size), k_aad },
        { "shorter than a tag", k_key, k_nonce, sealed.left(core::k_gcm_tag_size - 1), k_aad },
        { "short key", k_key.left(31), k_nonce, sealed, k_aad },
        { "long key", k_key + "x", k_nonce, sealed, k_aad },
        { "short nonce", k_key, k_nonce.left(11), sealed, k_aad },
    };
    for (const auto &c : cases)
        EXPECT_FALSE(core::gcm_open(c.key, c.nonce, c.sealed, c.aad)) << c.what;

    // Sealing refuses wrong sizes as well: a 31-byte key and a 13-byte nonce.
    EXPECT_FALSE(core::gcm_seal(k_key.left(31), k_nonce, k_plain));
    EXPECT_FALSE(core::gcm_seal(k_key, k_nonce + "x", k_plain));
    // A text of several cipher blocks that is not a whole number of them round-trips.
    const QByteArray odd(100003, 'z');
    // 100003 is 6250 blocks of 16 and 3 bytes over. Both calls leave out the associated data, so
    // the two defaults must agree.
    EXPECT_EQ(core::gcm_open(k_key, k_nonce, *core::gcm_seal(k_key, k_nonce, odd)), odd);
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer)
{
    // Asking for nothing succeeds with an empty array and is not a failure.
    EXPECT_EQ(core::random_bytes(0), QByteArray());
    std::set<QByteArray> seen;
    for (int i = 0; i < 8; ++i) {
        const auto b = core::random_bytes(core::k_gcm_key_size);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->size(), core::k_gcm_key_size);
        seen.insert(*b);
    }
    // A set keeps equal values once, so eight entries mean that no two draws were alike.
    EXPECT_EQ(seen.size(), 8u);
}
