/*
 * Holds the rules of the page storage: what each operation does to the map, which documents may
 * call it and which tab pages receive the run-time grant. The caller check and the grant both
 * consult selftest_page_base, so a test base set in the environment is taken into account on both
 * sides.
 */
#include "services/page_storage_rules.h"

#include <cstdlib>

#include "core/url.h"

namespace velok::services {

namespace {

// A variable set to empty text counts as set and gives an empty string. The value is copied
// because later changes to the environment can invalidate the pointer.
std::optional<std::string> env(const char *name)
{
    const char *v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

// ZARN_E2E_BASE while ZARN_E2E is set too.
std::optional<std::string> selftest_page_base()
{
    auto base = env("ZARN_E2E_BASE");
    if (!base || !env("ZARN_E2E"))
        return std::nullopt;
    return base;
}

} // namespace

core::Result<json> page_storage_op(infra::PageStorage &storage, const std::string &op,
    const std::string &key, const std::optional<std::string> &value)
{
    // The change stays in the map for the next write whether this one reaches the disk or not.
    if (op == "put") {
        // A put without a value stores empty text.
        if (auto saved = infra::set_page_storage(storage, key, value.value_or(std::string()));
            !saved)
            return core::fail(saved.error());
        return json(true);
    }
    if (op == "get") {
        auto it = storage.entries.find(key);
        // Null marks a missing key, which keeps it distinct from a stored empty text.
        return it == storage.entries.end() ? json(nullptr) : json(it->second);
    }
    if (op == "del") {
        // Deleting an absent key is no error: the file is still written and the answer is true.
        storage.entries.erase(key);
        if (auto saved = infra::save_page_storage(storage); !saved)
            return core::fail(saved.error());
        return json(true);
    }
    return core::fail("Unknown operation " + op);
}

bool storage_caller_allowed(
    std::string_view url, const std::function<bool(std::string_view host)> &is_infra_host)
{
    auto u = core::Url::parse(url);
    if (!u || u->hostname().empty())
        return false;
    // Settles https pages here, so only other schemes reach the comparison with the test base.
    if (u->scheme == "https")
        return is_infra_host(u->hostname());
    // The self-test's pages, served over plain http from the test base on a loopback address
    // that is no infrastructure host, are granted the storage as well.
    const auto base = selftest_page_base();
    // A missing base becomes a failed result, so it is refused in the same way as one that does
    // not parse.
    auto b = base ? core::Url::parse(*base) : core::Result<core::Url>(core::fail(""));
    // Opaque origins all serialise as "null", so two unrelated ones would otherwise compare as
    // equal.
    return b && b->origin() == u->origin() && u->origin() != "null";
}

std::optional<context::Capability> storage_capability(const std::string &host)
{
    if (host.empty())
        return std::nullopt;
    auto parsed = core::parse_host(host, false);
    if (!parsed)
        return std::nullopt;
    const bool ipv4 = parsed->kind == core::UrlHost::Kind::Ipv4;
    if (!ipv4 && parsed->kind != core::UrlHost::Kind::Domain)
        return std::nullopt;
    // Looks at the text as given, not at the parsed form, so a name that parsing would rewrite
    // into plain characters is refused too. So is an asterisk, which would widen the patterns
    // built below.
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.';
        if (!ok)
            return std::nullopt;
    }
    const std::string &h = parsed->text;
    context::Capability cap;
    cap.identifier = "mirelo-storage-" + h;
    cap.webviews = { "tab-*" };
    cap.remote_urls = { "https://" + h };
    // An address has no subdomains, so only a domain gets the wildcard beside its own entry.
    if (!ipv4)
        cap.remote_urls.push_back("https://*." + h);
    if (auto base = selftest_page_base())
        cap.remote_urls.push_back(*base);
    cap.permissions = { "allow-mirelo-storage" };
    return cap;
}

} // namespace velok::services
