#pragma once

#include <QByteArray>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velok::context {

struct PackedAsset
{
    std::string_view key; // "/index.html"
    const unsigned char *data; // one brotli stream
    std::size_t size;
};

struct AssetCache;

// The front-end files packed at build time, sorted by key for exact byte-wise lookup. Copies
// share one cache of the files already decompressed.
class AssetTable
{
public:
    AssetTable(std::span<const PackedAsset> entries, std::span<const std::string_view> hashes);

    static AssetTable embedded();

    // Decompressed bytes of the file, or nothing.
    std::optional<QByteArray> lookup(std::string_view key) const;
    // Decompresses every file into the cache, so that serving them later only copies a
    // reference. Safe to run on another thread while lookups go on.
    void warm() const;
    bool contains(std::string_view key) const;
    std::span<const PackedAsset> entries() const { return m_entries; }
    std::span<const std::string_view> script_hashes() const { return m_hashes; }

private:
    const PackedAsset *find(std::string_view key) const;

    std::span<const PackedAsset> m_entries;
    std::span<const std::string_view> m_hashes;
    std::shared_ptr<AssetCache> m_cache;
};

struct AssetResponse
{
    QByteArray body;
    std::string content_type;
    std::string served_key;
};

// The lookup key of a request path (origin removed, query and fragment still attached).
std::string asset_request_path(std::string_view path_and_query);
std::string asset_key(const std::string &decoded_path);

// Answers a request for `path_and_query` (what follows the origin).
core::Result<AssetResponse> serve_asset(const AssetTable &table, std::string_view path_and_query);

// Content type from the request path and the content's leading bytes.
std::string asset_content_type(std::string_view request_path, const QByteArray &content);

} // namespace velok::context
