// Packs every file of the front-end folder into one C++ source: each file compressed on its own
// with brotli, a table sorted by key for exact lookup, and the SHA-256 hashes of the scripts.
// Usage: velok-embed <front-end folder> <output.cpp> [--bundle=<module>] [--join-styles=<page>]
//        [<key>=<file> ...]
// Each extra pair adds a file from outside the folder (a vendor library from npm) under its key.
// With --bundle, the module is packed joined with the modules it imports (module_bundle.h), so
// that its page loads one script; the modules are packed on their own too, for the other pages.
// With --join-styles, the page's style sheets are packed joined as "<page's stem>.styles.css"
// and the page links that one (style_join.h).

#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <openssl/evp.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "module_bundle.h"
#include "style_join.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A regular file's bytes; nothing for anything else.
std::optional<std::string> read_regular(const fs::path &p)
{
    if (!fs::is_regular_file(p))
        return std::nullopt;
    return read_all(p);
}

std::string compress(const std::string &data)
{
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0)
        size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
            data.size(), reinterpret_cast<const uint8_t *>(data.data()), &size,
            reinterpret_cast<uint8_t *>(out.data()))) {
        std::cerr << "brotli compression failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

// CR LF and lone CR count as LF before hashing.
std::string normalise_newlines(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string base64(const unsigned char *data, size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, int(n));
    out.resize(size_t(len));
    return out;
}

std::string script_hash(const std::string &content)
{
    std::string text = normalise_newlines(content);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    return "'sha256-" + base64(digest, len) + "'";
}

std::string cpp_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    return out + "\"";
}

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size()
        && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: velok-embed <front-end folder> <output.cpp> [--bundle=<module>] "
                     "[--join-styles=<page>] [<key>=<file> ...]\n";
        return 2;
    }
    const fs::path root = argv[1];
    struct Item
    {
        std::string key;
        std::string packed;
        std::string hash;
    };
    std::vector<Item> items;
    std::vector<std::string> bundles;
    std::vector<std::string> styled_pages;
    std::vector<std::string> vendor;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--bundle=", 0) == 0)
            bundles.push_back(arg.substr(9));
        else if (arg.rfind("--join-styles=", 0) == 0)
            styled_pages.push_back(arg.substr(14));
        else
            vendor.push_back(arg);
    }
    std::map<std::string, std::string> joined;
    for (const std::string &entry : bundles) {
        auto bundle = velok::tools::bundle_modules(
            entry, [&root](const std::string &path) { return read_regular(root / path); });
        if (!bundle.error.empty()) {
            std::cerr << "velok-embed: cannot join the modules of " << entry << ": " << bundle.error
                      << "\n";
            return 1;
        }
        joined[entry] = std::move(bundle.text);
    }
    std::vector<std::pair<std::string, std::string>> joined_sheets; // key, text
    for (const std::string &page : styled_pages) {
        const fs::path page_path = root / page;
        const std::string href = page_path.stem().string() + ".styles.css";
        const fs::path dir = page_path.parent_path();
        if (!fs::is_regular_file(page_path) || fs::exists(dir / href)) {
            std::cerr << "velok-embed: cannot join the style sheets of " << page
                      << ": no such page, or " << href << " exists already\n";
            return 1;
        }
        auto styles = velok::tools::join_style_sheets(read_all(page_path), href,
            [&dir](const std::string &name) { return read_regular(dir / name); });
        if (!styles.error.empty()) {
            std::cerr << "velok-embed: cannot join the style sheets of " << page << ": "
                      << styles.error << "\n";
            return 1;
        }
        joined[page] = std::move(styles.html);
        joined_sheets.emplace_back(
            fs::relative(dir / href, root).generic_string(), std::move(styles.css));
    }
    for (auto &[rel, css] : joined_sheets)
        items.push_back({ "/" + rel, compress(css), {} });
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        std::string rel = fs::relative(entry.path(), root).generic_string();
        auto bundled = joined.find(rel);
        std::string content = bundled != joined.end() ? bundled->second : read_all(entry.path());
        Item item { "/" + rel, compress(content), {} };
        if (ends_with(rel, ".js") || ends_with(rel, ".mjs"))
            item.hash = script_hash(content);
        items.push_back(std::move(item));
    }
    for (const std::string &pair : vendor) {
        const auto eq = pair.find('=');
        if (eq == std::string::npos || eq == 0 || !fs::is_regular_file(pair.substr(eq + 1))) {
            std::cerr << "velok-embed: no such vendor file: " << pair << "\n";
            return 1;
        }
        const std::string rel = pair.substr(0, eq);
        std::string content = read_all(pair.substr(eq + 1));
        Item item { "/" + rel, compress(content), {} };
        if (ends_with(rel, ".js") || ends_with(rel, ".mjs"))
            item.hash = script_hash(content);
        items.push_back(std::move(item));
    }
    std::sort(
        items.begin(), items.end(), [](const Item &a, const Item &b) { return a.key < b.key; });

    std::ostringstream out;
    out << "// Generated by velok-embed from the front-end folder. Do not edit.\n"
        << "#include \"context/assets.h\"\n\nnamespace velok::context {\nnamespace {\n";
    for (size_t i = 0; i < items.size(); ++i) {
        out << "const unsigned char a" << i << "[] = {";
        const std::string &p = items[i].packed;
        for (size_t j = 0; j < p.size(); ++j) {
            if (j % 24 == 0)
                out << "\n";
            out << unsigned(static_cast<unsigned char>(p[j])) << ',';
        }
        out << "};\n";
    }
    out << "const PackedAsset table[] = {\n";
    for (size_t i = 0; i < items.size(); ++i)
        out << "    { " << cpp_string(items[i].key) << ", a" << i << ", sizeof a" << i << " },\n";
    out << "};\nconst std::string_view hashes[] = {\n";
    size_t hash_count = 0;
    for (const auto &item : items) {
        if (item.hash.empty())
            continue;
        out << "    " << cpp_string(item.hash) << ",\n";
        ++hash_count;
    }
    if (hash_count == 0)
        out << "    \"\",\n";
    out << "};\n} // namespace\n\n"
        << "AssetTable AssetTable::embedded()\n{\n"
        << "    return AssetTable(std::span<const PackedAsset>(table, " << items.size() << "),\n"
        << "                      std::span<const std::string_view>(hashes, " << hash_count
        << "));\n}\n\n} // namespace velok::context\n";

    std::string text = out.str();
    // Leave an unchanged output alone so that nothing recompiles.
    if (fs::exists(argv[2]) && read_all(argv[2]) == text)
        return 0;
    std::ofstream f(argv[2], std::ios::binary);
    f << text;
    return f ? 0 : 1;
}
