#include "voice/onnx_metadata.h"

#include <cstdint>
#include <cstdio>
#include <memory>

namespace velok::voice {

namespace {

constexpr uint64_t kMetadataField = 14; // ModelProto.metadata_props
constexpr uint64_t kMaxEntry = 16 * 1024 * 1024;

struct FileCloser
{
    void operator()(std::FILE *f) const { std::fclose(f); }
};

bool read_varint(std::FILE *f, uint64_t &value)
{
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        const int c = std::fgetc(f);
        if (c == EOF)
            return false;
        value |= uint64_t(c & 0x7F) << shift;
        if ((c & 0x80) == 0)
            return true;
    }
    return false;
}

bool read_varint(const std::string &bytes, size_t &pos, uint64_t &value)
{
    value = 0;
    for (int shift = 0; shift < 64 && pos < bytes.size(); shift += 7) {
        const auto c = static_cast<unsigned char>(bytes[pos++]);
        value |= uint64_t(c & 0x7F) << shift;
        if ((c & 0x80) == 0)
            return true;
    }
    return false;
}

// One StringStringEntryProto: key (1) and value (2), both strings.
bool parse_entry(const std::string &bytes, std::string &key, std::string &value)
{
    size_t pos = 0;
    while (pos < bytes.size()) {
        uint64_t tag = 0;
        uint64_t length = 0;
        if (!read_varint(bytes, pos, tag) || (tag & 7) != 2 || !read_varint(bytes, pos, length)
            || length > bytes.size() - pos)
            return false;
        std::string text = bytes.substr(pos, length);
        pos += length;
        if ((tag >> 3) == 1)
            key = std::move(text);
        else if ((tag >> 3) == 2)
            value = std::move(text);
    }
    return true;
}

} // namespace

std::optional<std::map<std::string, std::string>> read_onnx_metadata(const std::string &path)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return std::nullopt;
    std::FILE *f = file.get();
    std::map<std::string, std::string> entries;
    while (true) {
        uint64_t tag = 0;
        if (!read_varint(f, tag))
            return std::feof(f) ? std::optional(entries) : std::nullopt;
        const uint64_t field = tag >> 3;
        switch (tag & 7) {
        case 0: {
            uint64_t ignored = 0;
            if (!read_varint(f, ignored))
                return std::nullopt;
            break;
        }
        case 1:
            if (std::fseek(f, 8, SEEK_CUR) != 0)
                return std::nullopt;
            break;
        case 5:
            if (std::fseek(f, 4, SEEK_CUR) != 0)
                return std::nullopt;
            break;
        case 2: {
            uint64_t length = 0;
            if (!read_varint(f, length))
                return std::nullopt;
            if (field != kMetadataField) {
                if (std::fseek(f, static_cast<long>(length), SEEK_CUR) != 0)
                    return std::nullopt;
                break;
            }
            if (length > kMaxEntry)
                return std::nullopt;
            std::string bytes(length, '\0');
            if (length > 0 && std::fread(bytes.data(), 1, length, f) != length)
                return std::nullopt;
            std::string key;
            std::string value;
            if (!parse_entry(bytes, key, value))
                return std::nullopt;
            entries[key] = value;
            break;
        }
        default:
            return std::nullopt;
        }
    }
}

} // namespace velok::voice
