/*
 * Turns a configuration file's text into a checked InfraConfig and derives from it the service
 * addresses, the start page, host matching and the JSON for the front-end. parse_infra_config
 * passes the host through normalise_infra_host, so the later functions put it into URLs and
 * compare it without cleaning it again. Those functions only read the state they are given; while
 * it holds no configuration they yield no address, null URLs or false.
 */
#include "infra/infra_config.h"

#include <array>

#include "core/json_text.h"
#include "core/text.h"
#include "core/url.h"

namespace velok::infra {

namespace {

constexpr std::array<InfraService, 8> k_services { {
    { "dashboard", "Dashboard", "pwa", "mirelo_dashboard.svg" },
    { "mail", "Mail", "mail", "mirelo_mail.svg" },
    { "calendar", "Calendar", "calendar", "mirelo_organizer.svg" },
    { "messenger", "Messenger", "messenger", "mirelo_messenger.svg" },
    { "contacts", "Contacts", "contacts", "mirelo_contacts.svg" },
    { "webinar", "Webinar", "webinar", "mirelo_webinar.svg" },
    { "storage", "Storage", "storage", "mirelo_storage.svg" },
    { "settings", "Settings", "settings", "mirelo_menu_settings.svg" },
} };

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// The member as a non-empty trimmed string, or none.
std::optional<std::string> required_text(const json &root, const char *key)
{
    auto it = root.find(key);
    if (it == root.end() || !it->is_string())
        return std::nullopt;
    const std::string_view trimmed = core::trim_white_space(it->get_ref<const std::string &>());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Letters, digits and hyphens in labels that are never empty.
bool is_plain_host_name(std::string_view host)
{
    if (host.empty() || host.front() == '.' || host.back() == '.')
        return false;
    char previous = 0;
    for (char c : host) {
        const bool allowed
            = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        // The second dot of "a..b" finds previous already '.', so the empty label is refused.
        if (!allowed || (c == '.' && previous == '.'))
            return false;
        previous = c;
    }
    return true;
}

} // namespace

core::Result<std::string> normalise_infra_host(std::string_view value)
{
    std::string_view host = core::trim_white_space(value);
    const std::string_view given = host;
    if (starts_with(host, "https://"))
        host.remove_prefix(8);
    else if (starts_with(host, "http://"))
        host.remove_prefix(7);
    host = host.substr(0, host.find('/'));
    auto ascii = host.empty() ? core::Result<std::string>(core::fail("empty"))
                              : core::domain_to_ascii(host);
    if (!ascii || !is_plain_host_name(*ascii))
        return core::fail("Invalid host name: " + std::string(given));
    return std::move(*ascii);
}

// Stops at the first failure: the JSON, the object root, the required fields in table order, then
// the host. Only the JSON parser gets `fault`; later failures are told in the error text alone.
core::Result<InfraConfig> parse_infra_config(std::string_view text, core::JsonTextFault *fault)
{
    auto root = core::parse_json_text(text, fault);
    if (!root)
        return core::fail("Invalid JSON format: " + root.error());
    if (!root->is_object())
        return core::fail("JSON root is not an object");
    InfraConfig config;
    const std::pair<const char *, std::string *> required[] = {
        { "host", &config.host },
        { "hash", &config.hash },
        { "client_id", &config.client_id },
        { "client_secret", &config.client_secret },
    };
    for (const auto &[key, field] : required) {
        auto value = required_text(*root, key);
        if (!value)
            return core::fail(std::string("Missing or empty required field: ") + key);
        *field = std::move(*value);
    }
    auto host = normalise_infra_host(config.host);
    if (!host)
        return core::fail(host.error());
    config.host = std::move(*host);
    // A missing start_url or one that is no string is ignored, and one of white space alone
    // becomes empty, which infra_start_url treats as unset.
    if (auto it = root->find("start_url"); it != root->end() && it->is_string())
        config.start_url = std::string(core::trim_white_space(it->get_ref<const std::string &>()));
    return config;
}

std::span<const InfraService> infra_services()
{
    return k_services;
}

bool is_infra_host(const InfraConfig &config, std::string_view host)
{
    const std::string_view base = config.host;
    // An empty base would otherwise match any name that ends in a dot.
    if (base.empty())
        return false;
    if (host == base)
        return true;
    // The size test comes first so that the subtractions cannot wrap below zero. With the base
    // "example.org" (11 characters), "mail.example.org" (16) matches from index 5 and has its dot
    // at index 4; "badexample.org" (14) matches from index 3 but has 'd' at index 2, so it is
    // refused.
    return host.size() > base.size() && host.substr(host.size() - base.size()) == base
        && host[host.size() - base.size() - 1] == '.';
}

bool is_infra_host(const InfraState &state, std::string_view host)
{
    return state.config && is_infra_host(*state.config, host);
}

std::optional<std::string> infra_service_url(const InfraState &state, std::string_view id)
{
    if (!state.config)
        return std::nullopt;
    for (const InfraService &s : k_services)
        if (id == s.id)
            return std::string("https://") + s.prefix + "." + state.config->host;
    return std::nullopt;
}

std::optional<std::string> infra_start_url(const InfraState &state)
{
    if (!state.config)
        return std::nullopt;
    const std::string &start = state.config->start_url;
    if (start.empty())
        return infra_service_url(state, "dashboard");
    // A bare host that merely begins with "http" ("httpbin.example") still needs its scheme.
    if (starts_with(start, "http://") || starts_with(start, "https://"))
        return start;
    return "https://" + start;
}

// Lists the whole table even while nothing is configured; each url is then null.
json infra_services_json(const InfraState &state)
{
    json list = json::array();
    for (const InfraService &s : k_services) {
        json url = nullptr;
        if (state.config)
            url = std::string("https://") + s.prefix + "." + state.config->host;
        list.push_back({ { "id", s.id }, { "title", s.title }, { "prefix", s.prefix },
            { "icon", s.icon }, { "url", url } });
    }
    return list;
}

// The hash, client id and client secret are left out of what the front-end gets. While nothing is
// configured, host is an empty string, whereas startUrl is null.
json infra_status_json(const InfraState &state)
{
    json start = nullptr;
    if (auto url = infra_start_url(state))
        start = *url;
    return { { "configured", state.config.has_value() },
        { "error", state.error ? json(*state.error) : json(nullptr) },
        { "host", state.config ? state.config->host : std::string() },
        { "services", infra_services_json(state) }, { "startUrl", start } };
}

} // namespace velok::infra
