#include "settings/settings_store.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "address/search.h"
#include "core/files.h"
#include "core/json.h"
#include "core/source_text.h"
#include "settings/vault.h"

namespace velok::settings {

namespace {

// Plain key text taken from an older "llm-key", and the most that file may hold sealed.
constexpr qint64 k_max_plain_key_bytes = 4096;
constexpr qint64 k_max_key_file_bytes = 64 * 1024;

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
    const auto data = core::read_file(path);
    return data && data->startsWith(QByteArray(k_vault_magic, 8));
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

// An older version's plain "llm-key" is taken only when it looks like a key: one line of
// printable text of bounded length (white space at both ends aside), so that some other file
// put in its place is never sent to an endpoint as the key.
bool plausible_key(const QString &text)
{
    const QString key = text.trimmed();
    if (key.toUtf8().size() > k_max_plain_key_bytes)
        return false;
    return std::none_of(key.begin(), key.end(), [](QChar c) {
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator;
    });
}

// The stores of this file pair, as the user is told of them when their file did not open.
constexpr std::string_view k_settings_store = core::source_text("Настройки");
constexpr std::string_view k_api_key_store = core::source_text("API-ключ");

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

std::string interface_language_in(const QString &settings_path)
{
    Settings s;
    // A sealed file (an older version's) is read with the store key, later: the default until then.
    if (const auto data = core::read_file(settings_path);
        data && !data->startsWith(QByteArray(k_vault_magic, 8)))
        if (auto record = parse_settings(std::string_view(data->constData(), data->size())))
            s = std::move(*record);
    sanitize_settings(s);
    return s.language;
}

SettingsStore load_settings(const QString &settings_path, const QString &key_path)
{
    Settings s;
    bool parsed = false;
    const auto text = read_sealed_text(settings_path, false);
    if (text) {
        const std::string utf8 = text->toStdString();
        if (auto record = parse_settings(utf8)) {
            s = std::move(*record);
            parsed = true;
        }
    }
    // One bad write must not cost every setting without a trace: the file is kept, the run
    // goes on with the defaults.
    if (!parsed && core::is_there(settings_path))
        keep_lost_file(settings_path, k_settings_store);
    // What the files hold, before the changes of this start: those are written below.
    Settings saved = s;
    saved.llm_api_key.clear(); // "llm-key"'s, read below when it is wanted
    bool rewrite = true;
    if (s.llm_api_key.empty()) {
        // Rewritten only when the file on disk is still sealed (older versions sealed it).
        rewrite = begins_sealed(settings_path);
        if (auto key = read_sealed_text(key_path, true, k_max_key_file_bytes, plausible_key))
            s.llm_api_key = trimmed(*key);
        else if (core::is_there(key_path))
            keep_lost_file(key_path, k_api_key_store);
        saved.llm_api_key = s.llm_api_key;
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
    SettingsStore store { std::move(s), settings_path, key_path, std::move(saved), {} };
    if (rewrite)
        (void)save_settings(store);
    return store;
}

core::Result<void> save_settings(SettingsStore &store)
{
    const Settings &s = store.settings;
    std::string failed;
    bool key_safe = true;
    // Only this process's own change: another one may have stored a key since.
    if (s.llm_api_key != store.saved.llm_api_key) {
        if (!s.llm_api_key.empty()) {
            // The same key is not written again: every write is a new sealed copy of it.
            const QByteArray key = QByteArray::fromStdString(s.llm_api_key);
            auto sealed = sealed_file_holds(store.key_path, key) ? core::Result<void>()
                                                                 : seal_file(store.key_path, key);
            key_safe = sealed.ok();
            // A run without the store's key has told the user so at its start.
            if (!sealed && vault_has_key())
                failed = "llm-key: " + sealed.error();
        } else if (auto kept = keep_unreadable(store.key_path); !kept) {
            key_safe = false;
            failed = kept.error();
        } else if (!QFile::remove(store.key_path) && core::is_there(store.key_path)) {
            key_safe = false;
            failed = "llm-key: " + QFile(store.key_path).errorString().toStdString();
        }
        if (key_safe)
            store.saved.llm_api_key = s.llm_api_key;
    }
    auto done = [&]() -> core::Result<void> {
        store.unsaved = failed;
        if (!failed.empty())
            return core::fail(failed);
        return {};
    };
    // A key that could not be sealed must not vanish from the only file that still holds it.
    if (!key_safe && file_holds_key(store.settings_path))
        return done();
    if (auto kept = keep_unreadable(store.settings_path); !kept) {
        failed = kept.error();
        return done();
    }
    const QByteArray mine = settings_file_text(s);
    QByteArray text = mine;
    const core::FolderLock lock(QFileInfo(store.settings_path).absolutePath());
    if (auto locked = lock.status(); !locked) {
        failed = failed.empty() ? locked.error() : failed + "; " + locked.error();
        return done();
    }
    if (const auto now = core::read_file(store.settings_path)) {
        const std::string_view now_text(now->constData(), size_t(now->size()));
        if (parse_settings(now_text)) {
            const json ours = json::parse(mine.toStdString());
            const json merged = core::merge_changes(json::parse(now_text),
                json::parse(settings_file_text(store.saved).toStdString()), ours);
            // Every member this version writes, in its order; the others (an older version's
            // key among them) go, as they went when the whole file was written. What the file
            // lacks is this process's value.
            json whole = json::object();
            for (auto it = ours.begin(); it != ours.end(); ++it) {
                const auto there = merged.find(it.key());
                whole[it.key()] = there == merged.end() ? it.value() : *there;
            }
            // The key never stays in this file: it lives in "llm-key".
            whole["llmApiKey"] = ours["llmApiKey"];
            text = QByteArray::fromStdString(
                whole.dump(2, ' ', false, json::error_handler_t::replace));
        }
    }
    if (auto written = core::write_file_atomic(store.settings_path, text); !written) {
        failed = failed.empty() ? written.error() : failed + "; " + written.error();
        return done();
    }
    const std::string key = store.saved.llm_api_key;
    store.saved = s;
    store.saved.llm_api_key = key;
    return done();
}

} // namespace velok::settings
