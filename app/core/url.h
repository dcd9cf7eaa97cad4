#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velok::core {

// The browser's URL rules (the WHATWG URL standard), which QUrl does not follow: hosts go through
// IDNA and the IPv4 number forms, special schemes get their slashes, dot segments and default
// ports, and each component has its own percent-encode set. All text is UTF-8.

enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

// Percent-encodes every byte of `text` that is in `set`; bytes of 0x80 and above always are.
std::string percent_encode(std::string_view text, EncodeSet set);
// The form serialiser: the form-urlencoded set, with a space written as "+".
std::string form_urlencode(std::string_view text);
// "%" and two hex digits become that byte; everything else stays as it is.
std::string percent_decode(std::string_view text);

struct UrlHost
{
    enum class Kind {
        Domain,
        Ipv4,
        Ipv6,
        Opaque,
        Empty,
    };
    Kind kind = Kind::Empty;
    // The serialised host: ASCII domain, dotted IPv4, bracketed IPv6, or the encoded opaque host.
    std::string text;
};

// Parses a host as the URL parser does; `is_opaque` for hosts of non-special schemes.
Result<UrlHost> parse_host(std::string_view input, bool is_opaque);
// UTS 46 to ASCII with the URL standard's options, then its forbidden-character check.
Result<std::string> domain_to_ascii(std::string_view domain);

// The scheme's default port, or none (also for non-special schemes).
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

struct Url
{
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<UrlHost> host;
    std::optional<uint16_t> port;
    // Path segments, or the one opaque path of a URL such as "mailto:a@b".
    std::vector<std::string> path;
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Parses `input` against an optional base; failures carry the reason text.
    static Result<Url> parse(std::string_view input, const Url *base = nullptr);

    bool is_special() const { return is_special_scheme(scheme); }
    std::string href() const;
    std::string origin() const;
    // The getters of the URL API, each as the standard serialises it.
    std::string protocol() const { return scheme + ":"; }
    std::string hostname() const { return host ? host->text : std::string(); }
    std::string host_and_port() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
};

} // namespace velok::core
