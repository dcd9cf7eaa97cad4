/*
 * Exercises the way a request path is turned into a packed file, its bytes and its content type.
 * The fixture compresses small texts with Brotli and builds an AssetTable whose entries point at
 * those buffers, so the buffers must outlive the table. Requests then go through serve_asset,
 * which falls back to the index page, or straight to lookup, which gives an empty result on
 * failure. Two further tests check the table built into the program and run the velok-embed tool
 * as a separate process, reading the source text it writes.
 */
#include <QProcess>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>
#include <thread>
#include <vector>

#include "context/assets.h"
#include "support/temp_folder.h"

using namespace velok;
using namespace velok::context;

namespace {

// The encoder takes the buffer's capacity in size and overwrites it with the number of bytes
// written, so the final resize cuts the buffer down to the real stream. Without that cut the table
// would be handed trailing zero bytes as part of the file.
std::vector<unsigned char> pack(const std::string &data)
{
    size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
    std::vector<unsigned char> out(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
        reinterpret_cast<const uint8_t *>(data.data()), &size, out.data());
    out.resize(size);
    return out;
}

// A small front-end shaped like the real one.
class Fixture
{
public:
    Fixture()
    {
        // The map hands out its keys in sorted order, which the entries then keep; lookup relies
        // on sorted keys. The PNG text gives its length, 16, because it holds zero bytes and a
        // plain C string would end at the first of them.
        const std::map<std::string, std::string> files = {
            { "/index.html", "<!doctype html><title>ui</title>" },
            { "/newtab.html", "<!DOCTYPE html><p>new tab" },
            { "/js/bridge.js", "export const zarn = {};\n" },
            { "/i18n/de.json", "{\"a\":\"b\"}" },
            { "/icons/zarn.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>" },
            { "/icons/app.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) },
            { "/first-page-bg.jpg", "\xFF\xD8\xFF\xE0rest" },
            { "/vendor/openpgp.LICENSE", "Copyright notice" },
            { "/styles.css", "body{}" },
            { "/a b.txt", "blank in the name" },
            { "/docs/index.html", "<html><body>docs" },
        };
        for (const auto &[k, v] : files)
            m_blobs.push_back({ k, pack(v) });
        // Runs only once all blobs are stored, since the entries refer to the blobs' own memory
        // and m_blobs must not grow or change afterwards.
        for (const auto &b : m_blobs)
            m_entries.push_back({ b.key, b.data.data(), b.data.size() });
    }
    // The table's entries point to bytes owned by this fixture, so the fixture has to stay alive
    // as long as the table is used.
    AssetTable table() const { return AssetTable(m_entries, {}); }

private:
    struct Blob
    {
        std::string key;
        std::vector<unsigned char> data;
    };
    std::vector<Blob> m_blobs;
    std::vector<PackedAsset> m_entries;
};

} // namespace

TEST(AssetLookup, RequestsFindTheirFiles)
{
    Fixture f;
    const AssetTable t = f.table();
    const struct
    {
        const char *request;
        const char *served;
        // The rows show the order of attempts: the cleaned path itself, then with .html added,
        // then as a folder with index.html, and last the main index page. Cleaning cuts the query
        // and fragment, decodes percent escapes, turns backslashes into slashes and drops empty
        // and "." segments, so "//js//./bridge.js" becomes "/js/bridge.js". A ".." segment is not
        // resolved but ends at the index page, and so does a path in the wrong letter case.
        const char *type;
    } cases[] = {
        { "/", "/index.html", "text/html" },
        { "", "/index.html", "text/html" },
        { "/index.html", "/index.html", "text/html" },
        { "/newtab.html?theme=dark", "/newtab.html", "text/html" },
        { "/newtab.html#frag", "/newtab.html", "text/html" },
        { "/newtab", "/newtab.html", "text/html" },
        { "/docs", "/docs/index.html", "text/html" },
        { "/docs/", "/docs/index.html", "text/html" },
        { "/library", "/index.html", "text/html" },
        { "/ICONS/APP.PNG", "/index.html", "text/html" },
        { "/js/missing.js", "/index.html", "text/html" },
        { "/i18n/", "/index.html", "text/html" },
        { "/js/bridge.js", "/js/bridge.js", "text/javascript" },
        { "/js\\bridge.js", "/js/bridge.js", "text/javascript" },
        { "//js//./bridge.js", "/js/bridge.js", "text/javascript" },
        { "/js/../js/bridge.js", "/index.html", "text/html" },
        { "/i18n/de.json", "/i18n/de.json", "application/json" },
        { "/icons/zarn.svg", "/icons/zarn.svg", "image/svg+xml" },
        { "/icons/app.png", "/icons/app.png", "image/png" },
        { "/first-page-bg.jpg", "/first-page-bg.jpg", "image/jpeg" },
        { "/vendor/openpgp.LICENSE", "/vendor/openpgp.LICENSE", "text/html" },
        { "/styles.css", "/styles.css", "text/css" },
        { "/a%20b.txt", "/a b.txt", "text/plain" },
        { "/%ff", "/index.html", "text/html" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        auto r = serve_asset(t, c.request);
        ASSERT_TRUE(r.ok());
        // An unknown path also succeeds, with the index page, so ok() alone would not show a wrong
        // match; the served key does.
        EXPECT_EQ(r->served_key, c.served);
        EXPECT_EQ(r->content_type, c.type);
    }
    EXPECT_EQ(serve_asset(t, "/js/bridge.js")->body, "export const zarn = {};\n");
}

TEST(AssetLookup, MissingIndexIsAnError)
{
    std::vector<PackedAsset> none;
    // With no index page there is nothing to fall back to, and the error names the path without
    // its leading slash.
    auto r = serve_asset(AssetTable(none, {}), "/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "asset not found: x");
}

TEST(AssetLookup, CorruptStreamGivesNothing)
{
    static const unsigned char junk[] = { 0xff, 0xff, 0xff, 0xff };
    std::vector<PackedAsset> entries = { { "/index.html", junk, sizeof junk } };
    EXPECT_FALSE(AssetTable(entries, {}).lookup("/index.html"));
}

// Unpacking every file ahead on another thread while requests are served gives each request the
// same bytes as unpacking on demand; a damaged stream stays unreadable.
TEST(AssetLookup, WarmingAheadServesTheSameBytes)
{
    static const unsigned char junk[] = { 0xff, 0xff, 0xff, 0xff };
    // Large enough that unpacking takes some work, and of known content so that each result can be
    // compared in full.
    const std::string big(300000, 'x');
    const auto packed_big = pack(big);
    std::vector<PackedAsset> entries = { { "/big.js", packed_big.data(), packed_big.size() },
        { "/broken.js", junk, sizeof junk } };
    const AssetTable fresh(entries, {});
    const AssetTable served = fresh; // a copy, as the scheme handler holds one
    // The lambda captures its own copy of the table, so warm() and the lookups below work through
    // different copies at the same time.
    std::thread warming([fresh] { fresh.warm(); });
    for (int i = 0; i < 50; ++i) {
        // These checks must not be fatal ones: an ASSERT would return from the test before join(),
        // and destroying a thread that is still joinable ends the whole program.
        EXPECT_EQ(served.lookup("/big.js"), QByteArray::fromStdString(big));
        EXPECT_FALSE(served.lookup("/broken.js"));
    }
    // Lookups after this point are certain to run with warming finished, unlike those in the loop.
    warming.join();
    EXPECT_EQ(served.lookup("/big.js"), QByteArray::fromStdString(big));
    EXPECT_FALSE(fresh.lookup("/broken.js"));
    EXPECT_FALSE(served.lookup("/missing.js"));
}

TEST(ContentType, SignatureThenExtension)
{
    const struct
    {
        const char *path;
        QByteArray content;
        // Content usually wins over the extension, but .svg is decided by its name even with PNG
        // bytes. An HTML tag counts after leading blanks and only as a whole name: "<p>" makes a
        // .json file HTML while "<pre>" does not, and "<Scripts>" is not "<script>". With neither
        // a known signature nor a known extension the answer is text/html.
        const char *type;
    } cases[] = {
        { "x.svg", "\x89PNG\r\n\x1a\n....", "image/svg+xml" },
        { "x.js", "  <script>alert(1)</script>", "text/html" },
        { "x.js", "<Scripts>", "text/javascript" },
        { "x.css", "<!-- c -->", "text/html" },
        { "x.json", "<p>", "text/html" },
        { "x.json", "<pre>", "application/json" },
        { "noext", "plain", "text/html" },
        { "x.ico", QByteArray("\0\0\1\0", 4), "image/x-icon" },
        { "x.ico", "text", "image/vnd.microsoft.icon" },
        { "x.mp4", "not a movie", "video/mp4" },
        { "x.less", "a{}", "text/css" },
        { "x.jsonld", "{}", "application/ld+json" },
        { "x.csv", "a,b", "text/csv" },
        { "x.txt", "%PDF-1.4", "application/pdf" },
        { "x.bin", "", "application/octet-stream" },
        { "x.rtf", "x", "application/rtf" },
        { "x.mjs", "x", "text/javascript" },
        { "x.unknown", "x", "text/html" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.content.toStdString());
        EXPECT_EQ(asset_content_type(c.path, c.content), c.type);
    }
}

TEST(EmbeddedTable, HoldsTheUiPage)
{
    const AssetTable t = AssetTable::embedded();
    ASSERT_TRUE(t.contains("/index.html"));
    auto page = t.lookup("/index.html");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->contains("<title>Velok App</title>"));
    // Sorted keys: the lookup relies on it.
    auto e = t.entries();
    // Starting at 1 keeps e[i - 1] in range, also for an empty table. The strict comparison rules
    // out duplicate keys as well.
    for (size_t i = 1; i < e.size(); ++i)
        EXPECT_LT(e[i - 1].key, e[i].key);
}

TEST(EmbedTool, HashesScriptsWithNormalisedLineEndings)
{
    test::TempFolder src;
    src.write("front/a.js", "let a = 1;\r\nlet b = 2;\rlet c;\n");
    src.write("front/b.mjs", "export {};\n");
    src.write("front/c.css", "x{}");
    const QString out = src.file("out.cpp");
    QProcess tool;
    tool.start(qEnvironmentVariable("VELOK_BINARY_DIR") + QStringLiteral("/tools/velok-embed"),
        { src.file("front"), out });
    // Also false when the tool could not be started at all, so a wrong VELOK_BINARY_DIR stops the
    // test here.
    ASSERT_TRUE(tool.waitForFinished(30000));
    ASSERT_EQ(tool.exitCode(), 0);
    const QByteArray text = src.read("out.cpp");

    // Builds the quoted form a Content-Security-Policy uses for a script hash: the SHA-256 digest
    // in Base64 behind "sha256-".
    auto hash = [](const std::string &s) {
        unsigned char d[32];
        unsigned int n = 0;
        EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
        return "'sha256-" + QByteArray(reinterpret_cast<char *>(d), 32).toBase64().toStdString()
            + "'";
    };
    const std::string normalised = hash("let a = 1;\nlet b = 2;\nlet c;\n");
    // Eight characters of opening quote and "sha256-", 44 of Base64 for 32 bytes, and the closing
    // quote make 53.
    EXPECT_EQ(normalised.size(), 53u);
    EXPECT_TRUE(text.contains(QByteArray::fromStdString(normalised)));
    // The hash over the bytes as they stand on disk must be absent: both "\r\n" and a lone "\r"
    // count as "\n".
    EXPECT_FALSE(
        text.contains(QByteArray::fromStdString(hash("let a = 1;\r\nlet b = 2;\rlet c;\n"))));
    EXPECT_TRUE(text.contains(QByteArray::fromStdString(hash("export {};\n"))));
    // With the opening quote included, this shows that keys start at the folder given to the tool:
    // "/a.js", not "/front/a.js".
    EXPECT_TRUE(text.contains("\"/a.js\""));
    EXPECT_TRUE(text.contains("\"/c.css\""));
    // One hash each for the .js and .mjs files; the style sheet is stored but gets none.
    EXPECT_EQ(text.count("'sha256-"), 2);
}
