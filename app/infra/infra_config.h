#pragma once

#include <QString>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_text.h"
#include "core/result.h"

namespace velok::infra {

// The imported configuration of the organisation's infrastructure; every text trimmed.
struct InfraConfig
{
    std::string host; // the base domain: lower case, ASCII, no scheme, port or path
    std::string hash; // the "Mirelo-Hash" value, used as is
    std::string client_id;
    std::string client_secret;
    std::string start_url; // empty when the file has none
};

// Reads a configuration file's text (byte-order marks, comments and trailing commas allowed).
// A text that is no JSON fills `fault`, when given, with its place.
core::Result<InfraConfig> parse_infra_config(
    std::string_view text, core::JsonTextFault *fault = nullptr);

// The base domain as the file gives it, reduced to a bare host name: the "https://" or "http://"
// prefix and anything from the first "/" on go, then the name is converted to lower-case ASCII.
// A name with a port, user name, query or any other character outside letters, digits, "-" and
// "." is refused (it would send the client secret and tokens to another server).
core::Result<std::string> normalise_infra_host(std::string_view value);

// What the program knows of the configuration. The invariant: `config` and `error` are never
// both present.
struct InfraState
{
    QString path; // "infra.json" in the "secure" folder; fixed at start-up
    std::optional<InfraConfig> config;
    std::optional<std::string> error; // why the stored or given file did not load
};

// One of the infrastructure's web services.
struct InfraService
{
    const char *id;
    const char *title;
    const char *prefix; // the host label of its web front
    const char *icon;
};
std::span<const InfraService> infra_services();

// True for the configured host itself and for every name that ends in "." and that host; byte
// for byte. False while nothing is configured.
bool is_infra_host(const InfraState &state, std::string_view host);
bool is_infra_host(const InfraConfig &config, std::string_view host);

// "https://" + the service's prefix + "." + host, for one of the service ids; none otherwise or
// while nothing is configured.
std::optional<std::string> infra_service_url(const InfraState &state, std::string_view id);

// The start page: the dashboard without a start URL, the start URL as is when it begins with
// "http://" or "https://", else "https://" in front of it. None while nothing is configured.
std::optional<std::string> infra_start_url(const InfraState &state);

json infra_services_json(const InfraState &state);
// {configured, error, host, services, startUrl}, what the front-end shows.
json infra_status_json(const InfraState &state);

} // namespace velok::infra
