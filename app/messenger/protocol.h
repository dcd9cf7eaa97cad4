#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "messenger/xml.h"

namespace velok::messenger {

inline constexpr std::string_view k_ns_framing = "urn:ietf:params:xml:ns:xmpp-framing";
inline constexpr std::string_view k_ns_sasl = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr std::string_view k_ns_bind = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr std::string_view k_ns_session = "urn:ietf:params:xml:ns:xmpp-session";

// 24 lowercase hexadecimal digits from 12 random bytes.
std::string random_id();
void append_hex(std::string_view bytes, std::string &out);

// The frame's element, after a leading declaration or comment; what follows it is ignored.
core::Result<XmlElement> parse_frame(std::string_view text);

// True when `stanza` is the iq answering the request `id`.
bool is_reply_to(const XmlElement &stanza, std::string_view id);
// The failure text of an iq of type "error".
std::string iq_error_text(const XmlElement &reply);
// The stanza-error condition of an error stanza (its error child's first child), or "".
std::string error_condition(const XmlElement &stanza);

XmlElement stream_open(std::string_view domain);
XmlElement stream_close();

// The messenger token that a stanza of the first connection carries, if any.
std::optional<std::string> messenger_token_in(const XmlElement &stanza);
// The login name: the token's preferred_username up to its "@".
core::Result<std::string> jwt_preferred_username(std::string_view token);

enum class Mechanism { scram_sha1, plain };
std::vector<std::string> offered_mechanisms(const XmlElement &features);
core::Result<Mechanism> choose_mechanism(const std::vector<std::string> &offered);
// The text of a SASL failure element.
std::string sasl_failure_text(const XmlElement &failure);

XmlElement sasl_scram_auth(std::string_view client_first);
XmlElement sasl_response(std::string_view client_final);
XmlElement sasl_plain_auth(std::string_view user, std::string_view password);
// The decoded server-first message of a challenge element.
core::Result<std::string> challenge_text(const XmlElement &challenge);

// "zarn-" and 8 hexadecimal digits.
std::string bind_resource();
XmlElement bind_request(std::string_view resource);
XmlElement session_request();
// The bound address of a bind reply, or user@domain when it names none.
std::string bound_jid(const XmlElement &reply, std::string_view user, std::string_view domain);
// Whether the restarted stream's features ask for a session.
bool session_required(const XmlElement &features);

} // namespace velok::messenger
