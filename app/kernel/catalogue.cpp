/*
 * Holds the fixed list of commands the front-end may call and answers lookups on it. Each row
 * gives a command's name, whether it runs inline or as a task, its arguments and the owning
 * folder. Binding checks a body against the row, and the dispatcher uses the same row to find that
 * body, choose how to run it and read its arguments. One static table is built at first use and
 * never changes afterwards, so the row pointers and views handed out stay valid and can be read
 * without a lock. Lookup by name goes through a separate hash index that points into that table.
 */
#include "kernel/catalogue.h"

#include <algorithm>
#include <unordered_map>

namespace velok::kernel {

namespace {

// Builds the row of an argument that is not optional. The key is kept as a view and not copied, so
// it has to be a string literal or something else that outlives the table; a temporary string
// would leave the row with a dangling key.
ArgRow req(std::string_view key, ArgType type)
{
    return ArgRow { key, type, false };
}

// Differs from req() only in the optional flag, which is part of the row that read_args()
// receives. The same rule on the key's lifetime applies.
ArgRow opt(std::string_view key, ArgType type)
{
    return ArgRow { key, type, true };
}

// The table lives in a function and not at namespace scope so that it is built by whichever caller
// comes first, even one that runs during another source's static initialisation. Concurrent first
// calls wait for one construction, as the language guarantees for local statics.
const std::vector<CommandRow> &table()
{
    // Within the function: the types' short names would shadow `json` in a unit of many sources.
    using enum ArgType;
    // A row has to agree with the code that binds and runs the command. Its Runs value must match
    // the bind function: if download_open became Runs::task while its body still went through
    // bind_main_command(), that call would throw std::logic_error. Arguments are read in the order
    // written here. A raw_body argument has to stand first, because the dispatcher looks only at
    // the first argument when it decides to replace the result with an empty json(). A name
    // shorter than 7 or longer than 24 bytes also needs new bounds in find_command(), or it is
    // never found.
    static const std::vector<CommandRow> t = {
        // Application shell
        { "ui_ready", Runs::task, { req("userAgent", text), opt("uiUrl", text) }, "shell" },
        { "ui_drawn", Runs::task, {}, "shell" },
        { "get_state", Runs::task, {}, "shell" },
        { "popup_open", Runs::task,
            { req("kind", text), req("x", number), req("y", number), req("width", number),
                req("height", number), opt("up", boolean) },
            "shell" },
        { "popup_resize", Runs::task, { req("height", number) }, "shell" },
        { "popup_close", Runs::task, {}, "shell" },
        { "popup_action", Runs::task, { req("id", text) }, "shell" },
        { "profile_menu", Runs::task, {}, "shell" },
        { "app_menu_info", Runs::task, {}, "shell" },
        { "app_fullscreen", Runs::task, {}, "shell" },
        { "ui_confirm", Runs::task, { req("message", text) }, "shell" },
        { "ui_alert", Runs::task, { req("message", text) }, "shell" },
        { "open_devtools", Runs::task, { req("target", text) }, "shell" },
        { "update_check", Runs::task, {}, "shell" },
        { "update_install", Runs::task, {}, "shell" },
        { "e2e_config", Runs::main, {}, "shell" },
        { "e2e_import_config", Runs::task, { req("path", text) }, "shell" },
        { "e2e_mark", Runs::task, { req("name", text) }, "shell" },
        { "e2e_voice_test", Runs::main, { req("on", boolean) }, "shell" },
        { "e2e_finish", Runs::task, { req("code", int32), req("report", text) }, "shell" },
        // Settings and saved passwords
        { "settings_update", Runs::task, { req("patch", json) }, "settings" },
        { "search_url", Runs::task, { req("query", text) }, "tabs" },
        { "password_query", Runs::task, {}, "settings" },
        { "password_offer", Runs::task, { req("username", text), req("password", text) },
            "settings" },
        { "password_submitted", Runs::task, {}, "settings" },
        { "password_pending", Runs::task, {}, "settings" },
        { "password_decide", Runs::task, { req("action", text), opt("username", text) },
            "settings" },
        { "password_list", Runs::task, {}, "settings" },
        { "password_reveal", Runs::task, { req("id", uint64) }, "settings" },
        { "password_delete", Runs::task, { opt("id", uint64), opt("never", text) }, "settings" },
        // Tabs and navigation; history and downloads
        { "tab_list", Runs::task, {}, "tabs" },
        { "tab_create", Runs::task,
            { opt("url", text), opt("active", boolean), opt("resolve", boolean),
                opt("opener", uint32) },
            "tabs" },
        { "tab_close", Runs::task, { req("id", uint32) }, "tabs" },
        { "tab_activate", Runs::task, { req("id", uint32) }, "tabs" },
        { "tab_navigate", Runs::task,
            { opt("id", uint32), req("url", text), opt("resolve", boolean) }, "tabs" },
        { "tab_nav", Runs::task, { opt("id", uint32), req("action", text) }, "tabs" },
        { "tab_focus", Runs::task, {}, "tabs" },
        { "tab_eval", Runs::task,
            { opt("id", uint32), req("script", text), opt("timeoutMs", uint64) }, "tabs" },
        { "tab_wait_load", Runs::task, { opt("id", uint32), opt("timeoutMs", uint64) }, "tabs" },
        { "tab_zoom", Runs::task, { opt("id", uint32), req("delta", number) }, "tabs" },
        { "tab_thumbnails", Runs::task, {}, "tabs" },
        { "tab_open_link", Runs::task, { req("url", text), opt("active", boolean) }, "tabs" },
        { "view_bounds", Runs::task,
            { req("x", number), req("y", number), req("width", number), req("height", number),
                opt("seq", uint64) },
            "tabs" },
        { "view_hidden", Runs::task, { req("hidden", boolean), opt("seq", uint64) }, "tabs" },
        { "clear_browsing_data", Runs::task,
            { req("history", boolean), req("downloads", boolean), req("siteData", boolean),
                req("since", int64) },
            "history" },
        { "history_list", Runs::main,
            { opt("query", text), opt("before", int64), opt("since", int64), opt("limit", uint64) },
            "history" },
        { "history_remove", Runs::main, { req("ids", uint64_list) }, "history" },
        { "history_clear", Runs::main, { req("since", int64) }, "history" },
        { "downloads_list", Runs::main, { opt("query", text) }, "history" },
        { "download_open", Runs::main, { req("id", uint64) }, "history" },
        { "download_reveal", Runs::main, { req("id", uint64) }, "history" },
        { "download_remove", Runs::main, { req("id", uint64) }, "history" },
        { "downloads_clear", Runs::main, {}, "history" },
        { "downloads_folder", Runs::main, {}, "history" },
        // Agent back end
        { "llm_stream", Runs::task,
            { req("requestId", text), req("body", text), req("onChunk", channel) }, "agent" },
        { "llm_abort", Runs::task, { req("requestId", text) }, "agent" },
        { "llm_models", Runs::task, { req("baseUrl", text), req("apiKey", text) }, "agent" },
        { "sessions_list", Runs::task, {}, "agent" },
        { "session_get", Runs::task, { req("id", text) }, "agent" },
        { "session_save", Runs::task, { req("session", json), opt("keep", json) }, "agent" },
        { "session_delete", Runs::task, { req("id", text) }, "agent" },
        { "agent_pick_files", Runs::task, {}, "agent" },
        { "agent_read_files", Runs::task, { req("paths", text_list) }, "agent" },
        { "agent_file_data", Runs::task, { req("name", text), req("data", text) }, "agent" },
        // Account and infrastructure session
        { "infra_import", Runs::task, {}, "infra" },
        { "infra_open", Runs::task, { req("id", text) }, "infra" },
        { "infra_signout", Runs::task, {}, "infra" },
        { "infra_forget", Runs::task, {}, "infra" },
        { "infra_page", Runs::task, { req("url", text) }, "infra" },
        { "mirelo_sync_keys", Runs::task, {}, "infra" },
        { "account_open", Runs::task, { opt("section", text) }, "infra" },
        { "account_ready", Runs::task, {}, "infra" },
        { "account_context", Runs::task, {}, "infra" },
        { "account_api", Runs::task,
            { req("service", text), req("method", text), req("path", text), opt("body", json) },
            "infra" },
        { "account_keycloak", Runs::task,
            { req("method", text), req("path", text), opt("body", json) }, "infra" },
        { "account_cookies", Runs::task, { req("values", json) }, "infra" },
        { "account_look", Runs::task, { opt("look", json) }, "infra" },
        { "account_app_look", Runs::task, { req("patch", json) }, "infra" },
        { "account_open_url", Runs::task, { opt("url", text) }, "infra" },
        { "account_avatar", Runs::task, { opt("data", text) }, "infra" },
        { "account_pgp", Runs::task,
            { req("op", text), opt("publicKey", text), opt("privateKey", text),
                opt("passphrase", text) },
            "infra" },
        { "account_save_text", Runs::task, { req("name", text), req("text", text) }, "infra" },
        // The API gateway's MCP client: it speaks with the sign-in session, so it lives there.
        { "infra_mcp_tools", Runs::task, { opt("force", boolean) }, "infra" },
        { "infra_mcp_call", Runs::task, { req("name", text), req("args", json) }, "infra" },
        // Infrastructure services and messenger
        { "mirelo_storage", Runs::task, { req("op", text), req("key", text), opt("value", text) },
            "services" },
        { "mirelo_notifications", Runs::task, {}, "services" },
        { "mirelo_notification_open", Runs::task, { req("index", uint64) }, "services" },
        { "svc_api", Runs::task,
            { req("service", text), req("method", text), req("path", text), opt("query", json),
                opt("body", json) },
            "services" },
        { "svc_read_file", Runs::task, { req("id", text), req("name", text) }, "services" },
        { "svc_upload", Runs::task,
            { req("partition", text), opt("parent", text), opt("attachment", text),
                opt("name", text), opt("text", text) },
            "services" },
        { "messenger_api", Runs::task, { req("op", text), opt("args", json) }, "messenger" },
        // Voice and translation
        { "voice_state", Runs::task, {}, "speech" },
        { "voice_voices", Runs::task, { req("lang", text) }, "speech" },
        { "voice_download", Runs::task, { req("kind", text), req("id", text) }, "speech" },
        { "voice_cancel", Runs::task, { req("key", text) }, "speech" },
        { "voice_remove", Runs::task, { req("kind", text), req("id", text) }, "speech" },
        { "voice_start", Runs::task, { opt("tab", uint32), opt("local", boolean) }, "speech" },
        { "voice_stop", Runs::task, {}, "speech" },
        { "voice_page_state", Runs::task, { req("state", text) }, "speech" },
        { "voice_audio", Runs::main, { req("samples", raw_body) }, "speech" },
        { "mic_state", Runs::task, { req("active", boolean) }, "speech" },
        { "translate_selection", Runs::task, {}, "speech" },
        { "translate_page", Runs::task, {}, "speech" },
        { "translate_text", Runs::task,
            { req("text", text), opt("source", text), req("target", text) }, "speech" },
        { "translate_payload", Runs::main, {}, "speech" },
        // Local model studio
        { "studio_state", Runs::task, {}, "studio" },
        { "studio_install", Runs::task, {}, "studio" },
        { "studio_start", Runs::task, {}, "studio" },
        { "studio_stop", Runs::task, {}, "studio" },
        { "studio_connect", Runs::task, { req("key", text) }, "studio" },
        { "studio_pick_folder", Runs::task, {}, "studio" },
        { "studio_panel_open", Runs::task,
            { req("x", number), req("y", number), req("width", number), req("height", number),
                req("look", json) },
            "studio" },
        { "studio_panel_place", Runs::main,
            { req("x", number), req("y", number), req("width", number), req("height", number) },
            "studio" },
        { "studio_panel_hide", Runs::main, {}, "studio" },
    };
    // Returned by reference on purpose: find_command() stores the addresses of these rows, and a
    // copy would have rows at other addresses with a shorter life.
    return t;
}

} // namespace

// Gives a read-only view over the one table without copying any row. The span stays usable for the
// rest of the run because the vector behind it is const and never reallocates.
std::span<const CommandRow> catalogue()
{
    return table();
}

// Resolves a name to its row in two steps: a length check, then the hash index. "tab" has 3 bytes
// and is refused by the length alone; "Tab_list" has 8, passes that check and then misses in the
// index because of its capital letter; "tab_list" returns its row. Callers must handle nullptr:
// check_binding() turns it into an exception, dispatch_command() into a false return. The pointer
// may be kept, as the dispatcher does when it captures the row for a task that finishes later.
const CommandRow *find_command(std::string_view name)
{
    // Built once, at the first call, from the finished table. Since the initialiser calls table(),
    // the table is complete before the index and is destroyed after it, so the stored pointers
    // never outlive their rows.
    static const std::unordered_map<std::string_view, const CommandRow *> index = [] {
        std::unordered_map<std::string_view, const CommandRow *> m;
        // The loop variable must be a reference: with a copy, &c would be the address of a local
        // that is gone after each turn. emplace() keeps the first entry, so a second row with the
        // same name would be ignored by lookups, yet still be listed by command_names().
        for (const CommandRow &c : table())
            m.emplace(c.name, &c);
        return m;
    }();
    // Every name is 7 to 24 bytes; anything else is refused before hashing.
    if (name.size() < 7 || name.size() > 24)
        return nullptr;
    // The key type is std::string_view, so the caller's name is hashed and compared by content,
    // with no temporary std::string. The keys themselves view the literals in the table.
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// Returns a new vector that the caller owns, while the names in it still view the table's
// literals. The caller may therefore sort or shorten the list without touching the catalogue.
std::vector<std::string_view> command_names()
{
    std::vector<std::string_view> out;
    // The final size is known, so one allocation is enough for the loop below.
    out.reserve(table().size());
    for (const CommandRow &c : table())
        out.push_back(c.name);
    return out;
}

// Gives the readable name of an argument type. The words are not the enumerators' own spelling:
// boolean gives "bool" and uint64_list gives "list of uint64", so code that needs the enumerator
// must not parse them back. The views point to literals and stay valid.
std::string_view arg_type_name(ArgType type)
{
    using enum ArgType;
    // There is no default label, which lets compilers that check switches over enums warn when a
    // new ArgType has no case here.
    switch (type) {
    case text:
        return "text";
    case boolean:
        return "bool";
    case number:
        return "number";
    case uint32:
        return "uint32";
    case uint64:
        return "uint64";
    case int32:
        return "int32";
    case int64:
        return "int64";
    case json:
        return "JSON";
    case text_list:
        return "list of text";
    case uint64_list:
        return "list of uint64";
    case channel:
        return "channel";
    case raw_body:
        return "raw body";
    }
    // Reached only by a value that is none of the enumerators, for instance one cast from an
    // integer; without this line such a value would run off the end of the function.
    return "?";
}

} // namespace velok::kernel
