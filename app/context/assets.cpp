/*
 * Serves brotli-packed files from a key-sorted table. A request path is stripped of its query,
 * decoded and turned into a key, then a short list of candidate keys is looked up until one opens.
 * A lookup finds the entry by binary search and unpacks it on first use into a cache shared by
 * copies of the table. The content type comes from the request path and the unpacked bytes, with
 * signatures tried before most extensions. The mutex guards only the cache, since the table itself
 * is not changed here.
 */
#include "context/assets.h"

#include <QString>

#include <algorithm>
#include <brotli/decode.h>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "core/text.h"

namespace velok::context {

struct AssetCache
{
    std::mutex mutex;
    // The keys are views into the packed table's own key text, not into a caller's string, so that
    // text must outlive the cache.
    std::unordered_map<std::string_view, QByteArray> files;
};

AssetTable::AssetTable(
    std::span<const PackedAsset> entries, std::span<const std::string_view> hashes)
    : m_entries(entries)
    , m_hashes(hashes)
    , m_cache(std::make_shared<AssetCache>())
{ }

namespace {

// Returns nothing for a damaged or truncated stream: a decoder that asks for more input after all
// of it was given also ends the loop without success.
std::optional<QByteArray> decompress(const PackedAsset &a)
{
    // Decompress into a buffer that starts at the compressed size and grows.
    BrotliDecoderState *st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st)
        return std::nullopt;
    QByteArray out;
    out.resize(qsizetype(std::max<std::size_t>(a.size, 64)));
    size_t avail_in = a.size;
    const uint8_t *next_in = a.data;
    size_t total = 0;
    BrotliDecoderResult r;
    for (;;) {
        size_t avail_out = size_t(out.size()) - total;
        // Worked out anew on each pass, because the resize below may move the buffer. `total` is
        // the decoder's running count, so output goes on where it stopped.
        uint8_t *next_out = reinterpret_cast<uint8_t *>(out.data()) + total;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, &total);
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        break;
    }
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    out.resize(qsizetype(total));
    out.squeeze();
    return out;
}

} // namespace

const PackedAsset *AssetTable::find(std::string_view key) const
{
    // Needs the entries in ascending byte order of their keys; the search yields the first key not
    // less than `key`, which still has to be compared for equality.
    auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
        [](const PackedAsset &a, std::string_view k) { return a.key < k; });
    if (it == m_entries.end() || it->key != key)
        return nullptr;
    return &*it;
}

bool AssetTable::contains(std::string_view key) const
{
    return find(key) != nullptr;
}

std::optional<QByteArray> AssetTable::lookup(std::string_view key) const
{
    const PackedAsset *a = find(key);
    if (!a)
        return std::nullopt;
    {
        std::lock_guard g(m_cache->mutex);
        if (auto it = m_cache->files.find(a->key); it != m_cache->files.end())
            return it->second;
    }
    // Unpacking runs without the lock, so other lookups can go on meanwhile. Two threads may
    // unpack the same file; try_emplace keeps the first result and both return it.
    auto bytes = decompress(*a);
    if (!bytes)
        return std::nullopt;
    std::lock_guard g(m_cache->mutex);
    return m_cache->files.try_emplace(a->key, std::move(*bytes)).first->second;
}

void AssetTable::warm() const
{
    // The page first, then the files in table order.
    (void)lookup("/index.html");
    for (const PackedAsset &a : m_entries)
        (void)lookup(a.key);
}

namespace {

std::string percent_decode_lossy(std::string_view s)
{
    std::string bytes;
    bytes.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // A percent sign without two hex digits after it is copied as it is: "%41" gives "A",
        // while "%4" and "%zz" stay.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = core::hex_digit_value(s[i + 1]);
            int lo = core::hex_digit_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(s[i]);
    }
    // Invalid UTF-8 becomes U+FFFD.
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size())).toStdString();
}

bool ends_with(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

std::string asset_request_path(std::string_view path)
{
    // Cut before decoding, so an encoded %3F stays part of the name. "/docs/?x=1" becomes "docs",
    // and "/" becomes "index.html".
    size_t cut = path.find_first_of("?#");
    if (cut != std::string_view::npos)
        path = path.substr(0, cut);
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty())
        return "index.html";
    if (decoded.front() == '/')
        decoded.erase(0, 1);
    return decoded;
}

// Splits at both kinds of slash and drops empty and "." segments, so "a//./b" becomes "/a/b" and
// an empty path becomes "/". A ".." segment is kept like any other name.
std::string asset_key(const std::string &path)
{
    std::string key;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        const size_t len = end - start;
        const bool dot = len == 1 && path[start] == '.';
        if (len > 0 && !dot) {
            key.push_back('/');
            key.append(path, start, len);
        }
        start = end + 1;
    }
    if (key.empty())
        key = "/";
    return key;
}

core::Result<AssetResponse> serve_asset(const AssetTable &table, std::string_view path_and_query)
{
    const std::string path = asset_request_path(path_and_query);
    // "docs" is tried as "/docs", "/docs.html" and "/docs/index.html"; the last candidate lets a
    // path that names no file get the main page.
    const std::string candidates[] = { asset_key(path), asset_key(path + ".html"),
        asset_key(path + "/index.html"), "/index.html" };
    for (const std::string &key : candidates) {
        auto bytes = table.lookup(key);
        if (!bytes)
            continue;
        AssetResponse r;
        // HTML passes through QString so that ill-formed UTF-8 goes out as U+FFFD; other files
        // keep their bytes.
        if (ends_with(key, ".html"))
            r.body = QString::fromUtf8(*bytes).toUtf8();
        else
            r.body = std::move(*bytes);
        // The request path counts here, not the key that matched: "docs" served from "/docs.html"
        // has no extension to offer and gets its type from the content or the text/html default.
        r.content_type = asset_content_type(path, r.body);
        r.served_key = key;
        return r;
    }
    return core::fail("asset not found: " + path);
}

namespace {

std::string by_extension(std::string_view path)
{
    size_t dot = path.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    struct
    {
        std::string_view ext, type;
    } static const table[] = {
        { "css", "text/css" },
        { "less", "text/css" },
        { "sass", "text/css" },
        { "styl", "text/css" },
        { "csv", "text/csv" },
        { "html", "text/html" },
        { "ico", "image/vnd.microsoft.icon" },
        { "js", "text/javascript" },
        { "mjs", "text/javascript" },
        { "json", "application/json" },
        { "jsonld", "application/ld+json" },
        { "mp4", "video/mp4" },
        { "bin", "application/octet-stream" },
        { "rtf", "application/rtf" },
        { "svg", "image/svg+xml" },
        { "txt", "text/plain" },
    };
    for (const auto &row : table)
        if (row.ext == ext)
            return std::string(row.type);
    return "text/html";
}

bool starts_with(const QByteArray &c, std::string_view sig, size_t offset = 0)
{
    if (size_t(c.size()) < offset + sig.size())
        return false;
    return std::equal(sig.begin(), sig.end(), c.constData() + offset);
}

bool sniff_html(const QByteArray &c)
{
    static const std::string_view tags[]
        = { "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
              "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--" };
    qsizetype i = 0;
    while (i < c.size()
        && (c[i] == ' ' || c[i] == '\t' || c[i] == '\n' || c[i] == '\r' || c[i] == '\f'))
        ++i;
    for (std::string_view tag : tags) {
        // One byte must follow the tag, because the name has to end there: "<B>" and "<b class"
        // match, while "<base" does not match "<B".
        if (c.size() - i < qsizetype(tag.size()) + 1)
            continue;
        bool match = true;
        for (size_t k = 0; k < tag.size(); ++k) {
            if (std::toupper(static_cast<unsigned char>(c[i + qsizetype(k)])) != tag[k]) {
                match = false;
                break;
            }
        }
        char next = c[i + qsizetype(tag.size())];
        if (match && (next == ' ' || next == '>'))
            return true;
    }
    return false;
}

// The common file signatures: images, media, archives, documents, fonts.
std::string sniff(const QByteArray &c)
{
    using namespace std::string_view_literals;
    // The sv literals keep embedded zero bytes in the length, which some signatures below contain;
    // a plain C string would end at the first one.
    if (starts_with(c, "\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    if (starts_with(c, "\xFF\xD8\xFF"sv))
        return "image/jpeg";
    if (starts_with(c, "GIF87a"sv) || starts_with(c, "GIF89a"sv))
        return "image/gif";
    // RIFF is a shared container, so the form type at byte 8 decides.
    if (starts_with(c, "RIFF"sv) && starts_with(c, "WEBP"sv, 8))
        return "image/webp";
    if (starts_with(c, "RIFF"sv) && starts_with(c, "WAVE"sv, 8))
        return "audio/x-wav";
    if (starts_with(c, "RIFF"sv) && starts_with(c, "AVI "sv, 8))
        return "video/x-msvideo";
    if (starts_with(c, "BM"sv) && c.size() >= 14)
        return "image/bmp";
    if (starts_with(c, "\x00\x00\x01\x00"sv))
        return "image/x-icon";
    // The box size comes first, so the mark is at byte 4 and the brand at byte 8; brands other
    // than the two image ones count as video.
    if (starts_with(c, "ftyp"sv, 4)) {
        if (starts_with(c, "avif"sv, 8))
            return "image/avif";
        if (starts_with(c, "heic"sv, 8))
            return "image/heif";
        return "video/mp4";
    }
    if (starts_with(c, "\x1A\x45\xDF\xA3"sv))
        return "video/webm";
    if (starts_with(c, "ID3"sv) || starts_with(c, "\xFF\xFB"sv))
        return "audio/mpeg";
    if (starts_with(c, "OggS"sv))
        return "audio/ogg";
    if (starts_with(c, "fLaC"sv))
        return "audio/x-flac";
    if (starts_with(c, "%PDF"sv))
        return "application/pdf";
    if (starts_with(c, "PK\x03\x04"sv))
        return "application/zip";
    if (starts_with(c, "\x1F\x8B"sv))
        return "application/gzip";
    if (starts_with(c, "wOFF"sv))
        return "application/font-woff";
    if (starts_with(c, "wOF2"sv))
        return "application/font-woff2";
    if (starts_with(c, "\x00\x61\x73\x6D"sv))
        return "application/wasm";
    if (starts_with(c, "{\\rtf"sv))
        return "application/rtf";
    if (sniff_html(c))
        return "text/html";
    return {};
}

} // namespace

std::string asset_content_type(std::string_view request_path, const QByteArray &content)
{
    // Checked ahead of the signatures: an SVG that opens with "<!-- " would otherwise be sniffed
    // as HTML.
    if (ends_with(request_path, ".svg"))
        return "image/svg+xml";
    std::string sniffed = sniff(content);
    if (!sniffed.empty() && sniffed != "text/plain")
        return sniffed;
    return by_extension(request_path);
}

} // namespace velok::context
