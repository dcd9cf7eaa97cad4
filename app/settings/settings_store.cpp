#include "settings/settings_store.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "address/search.h"
#include "core/files.h"
#include "settings/vault.h"

namespace velok::settings {

namespace {

template <std::size_t N> bool one_of(const std::string &v, const std::array<const char *, N> &set)
{
    return std::any_of(set.begin(), set.end(), [&](const char *s) { return v == s; });
}

void keep_or_default(std::string &v, const std::string &fallback, const auto &allowed)
{
    if (!one_of(v, allowed))
        v = fallback;
}

bool is_hex_colour(const std::string &v)
{
    return v.size() == 7 && v[0] == '#' && std::all_of(v.begin() + 1, v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string trimmed(const QString &text)
{
    return text.trimmed().toStdString();
}

bool begins_sealed(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    return f.read(8) == QByteArray(k_vault_magic, 8);
}

// The API key an older version left in plain "settings.json", if the file holds one.
bool file_holds_key(const QString &path)
{
    const auto text = core::read_file(path);
    if (!text)
        return false;
    const auto old = parse_settings(std::string_view(text->constData(), size_t(text->size())));
    return old && !old->llm_api_key.empty();
}

} // namespace

bool is_search_engine(const std::string &id)
{
    return one_of(id, std::array { "bing", "google", "yandex", "findara", "duckduckgo" });
}

bool is_language(const std::string &code)
{
    return one_of(code,
        std::array {
            "ru", "en", "de", "fr", "es", "it", "pt", "pl", "uk", "tr", "kk", "zh", "ja", "ko" });
}

void sanitize_settings(Settings &s)
{
    const Settings d;
    keep_or_default(s.theme, d.theme, std::array { "dark", "light", "system" });
    keep_or_default(s.tab_style, d.tab_style, std::array { "line", "pill", "classic" });
    keep_or_default(s.chrome_style, d.chrome_style, std::array { "tinted", "accent", "plain" });
    keep_or_default(
        s.newtab_bg, d.newtab_bg, std::array { "dots", "plain", "aurora", "accent", "gradient" });
    if (!is_language(s.language))
        s.language = d.language;
    if (!is_hex_colour(s.accent))
        s.accent = d.accent;
    for (char &c : s.accent) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
}

SettingsStore load_settings(const QString &settings_path, const QString &key_path)
{
    Settings s;
    if (auto text = read_sealed_text(settings_path, false)) {
        const std::string utf8 = text->toStdString();
        if (auto parsed = parse_settings(utf8))
            s = std::move(*parsed);
    }
    bool rewrite = true;
    if (s.llm_api_key.empty()) {
        // Rewritten only when the file on disk is still sealed (older versions sealed it).
        rewrite = begins_sealed(settings_path);
        if (auto key = read_sealed_text(key_path, true))
            s.llm_api_key = trimmed(*key);
        if (s.llm_api_key.empty()) {
            if (const char *env = std::getenv("ZARN_API_KEY")) {
                const QByteArray raw(env);
                const QString value = QString::fromUtf8(raw);
                // Taken only when it is valid UTF-8: the round trip gives the same bytes.
                if (value.toUtf8() == raw)
                    s.llm_api_key = raw.toStdString();
            }
        }
    }
    if (!s.search_migrated) {
        if (s.search_engine == "duckduckgo")
            s.search_engine = "findara";
        s.search_migrated = true;
    }
    if (!s.llm_migrated) {
        std::string base = s.llm_base_url;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        if (base == k_former_llm_base_url && s.llm_model == "deepseek-chat") {
            s.llm_base_url = k_default_llm_base_url;
            s.llm_model.clear();
        }
        s.llm_migrated = true;
    }
    if (!is_search_engine(s.search_engine))
        s.search_engine = "findara";
    sanitize_settings(s);
    SettingsStore store { std::move(s), settings_path, key_path };
    if (rewrite)
        save_settings(store);
    return store;
}

void save_settings(const SettingsStore &store)
{
    const Settings &s = store.settings;
    bool key_safe = true;
    if (!s.llm_api_key.empty()) {
        key_safe = seal_file(store.key_path, QByteArray::fromStdString(s.llm_api_key)).ok();
    } else if (keep_unreadable(store.key_path)) {
        QFile::remove(store.key_path);
    }
    // A key that could not be sealed must not vanish from the only file that still holds it.
    if (!key_safe && file_holds_key(store.settings_path))
        return;
    if (!keep_unreadable(store.settings_path))
        return;
    (void)core::write_file_atomic(store.settings_path, settings_file_text(s));
}

} // namespace velok::settings
