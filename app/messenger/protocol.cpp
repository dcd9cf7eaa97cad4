/*
 * Builds the XML elements a client sends while logging in to an XMPP server over framed streams,
 * and picks the needed facts out of the elements that come back. Incoming text becomes an
 * XmlElement in parse_frame, and the readers below work on that element. By the protocol, a login
 * goes from the stream opening through the offered mechanisms and the SASL exchange to the
 * resource binding and, if asked for, a session. Nothing is kept between calls, so the caller
 * holds the ids and the order of steps.
 */
#include "messenger/protocol.h"

#include "core/crypto.h"
#include "core/json_text.h"
#include "core/text.h"
#include "core/utf8.h"
#include "messenger/scram.h"
#include "messenger/texts.h"

namespace velok::messenger {

std::string random_id()
{
    // getrandom does not fail for 12 bytes once the pool is ready; zeros would still be an id.
    const QByteArray bytes = core::random_bytes(12).value_or(QByteArray(12, '\0'));
    std::string id;
    append_hex(std::string_view(bytes.constData(), size_t(bytes.size())), id);
    return id;
}

// Appends to `out` without clearing it, two digits a byte with the high half first: byte 0xAF adds
// "af".
void append_hex(std::string_view bytes, std::string &out)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (char b : bytes) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise give a
        // negative index.
        out += digits[uint8_t(b) >> 4];
        out += digits[uint8_t(b) & 15];
    }
}

core::Result<XmlElement> parse_frame(std::string_view text)
{
    XmlCursor cursor { text, 0 };
    skip_misc(cursor);
    return parse_xml(cursor);
}

// The type is not looked at, so an error reply matches as well as a result. An iq without an id
// matches nothing.
bool is_reply_to(const XmlElement &stanza, std::string_view id)
{
    if (stanza.local_name() != "iq")
        return false;
    const auto got = stanza.attr("id");
    return got && *got == id;
}

std::string iq_error_text(const XmlElement &reply)
{
    std::string condition, description;
    if (const XmlElement *error = reply.child("error")) {
        // The first child not named "text" is the condition, wherever the text stands.
        // error_condition differs here: it takes the first child whatever its name.
        for (const auto &c : error->children) {
            if (c.local_name() != "text") {
                condition = std::string(c.local_name());
                break;
            }
        }
        description = error->child_text("text").value_or("");
    }
    // Either part may be empty, which leaves a stray space beside the joining one; the trim
    // removes it where it falls at an end of the message.
    const std::string message = with_value(k_error_reply, condition + " " + description);
    return std::string(core::trim_white_space(message));
}

std::string error_condition(const XmlElement &stanza)
{
    const XmlElement *error = stanza.child("error");
    if (!error || error->children.empty())
        return {};
    return std::string(error->children.front().local_name());
}

// With WebSocket framing an open element stands in for the usual stream header, so that every
// frame is a complete XML element.
XmlElement stream_open(std::string_view domain)
{
    return XmlElement::make("open")
        .with_attr("xmlns", std::string(k_ns_framing))
        .with_attr("to", std::string(domain))
        .with_attr("version", "1.0");
}

XmlElement stream_close()
{
    return XmlElement::make("close").with_attr("xmlns", std::string(k_ns_framing));
}

std::optional<std::string> messenger_token_in(const XmlElement &stanza)
{
    // The first token element found decides: if its access_token is missing or empty, the search
    // does not go on to another.
    const XmlElement *candidate = nullptr;
    if (stanza.local_name() == "token") {
        candidate = &stanza;
    } else {
        for (const auto &c : stanza.children)
            if ((candidate = c.find_descendant("token")))
                break;
    }
    if (!candidate)
        return std::nullopt;
    const auto token = candidate->attr("access_token");
    if (!token || token->empty())
        return std::nullopt;
    return std::string(*token);
}

core::Result<std::string> jwt_preferred_username(std::string_view token)
{
    const size_t dot = token.find('.');
    if (dot == std::string_view::npos)
        return core::fail("token is not a JWT");
    std::string_view payload = token.substr(dot + 1);
    // Keeps the part between the first two dots. With no second dot, find gives npos and the rest
    // of the token is taken.
    payload = payload.substr(0, payload.find('.'));
    // The decoder behind base64url_decode takes unpadded text, so padding that some issuer added
    // has to go first.
    while (!payload.empty() && payload.back() == '=')
        payload.remove_suffix(1);
    auto bytes = base64url_decode(payload);
    if (!bytes)
        return core::fail(bytes.error());
    auto value = core::parse_json_text(*bytes);
    if (!value)
        return core::fail(value.error());
    const auto &j = *value;
    // A value that is not an object yields end() too, so the one check below covers both a wrong
    // shape and a missing claim.
    const auto claim = j.is_object() ? j.find("preferred_username") : j.end();
    if (claim == j.end() || !claim->is_string())
        return core::fail("no preferred_username in the token");
    const std::string name = claim->get<std::string>();
    return name.substr(0, name.find('@'));
}

std::vector<std::string> offered_mechanisms(const XmlElement &features)
{
    std::vector<std::string> out;
    // Without a mechanisms element the list stays empty, and choose_mechanism then fails with an
    // empty list in its message.
    if (const XmlElement *list = features.child("mechanisms"))
        for (const auto &c : list->children)
            if (c.local_name() == "mechanism")
                out.emplace_back(core::trim_white_space(c.text));
    return out;
}

// The preference is fixed here and the server's order plays no part: an offer of PLAIN,
// SCRAM-SHA-1 still gives SCRAM. Names must match exactly, including case.
core::Result<Mechanism> choose_mechanism(const std::vector<std::string> &offered)
{
    for (const auto &m : offered)
        if (m == "SCRAM-SHA-1")
            return Mechanism::scram_sha1;
    for (const auto &m : offered)
        if (m == "PLAIN")
            return Mechanism::plain;
    std::string list;
    for (const auto &m : offered)
        list += (list.empty() ? "" : ", ") + m;
    return core::fail(with_value(k_no_mechanism, list));
}

std::string sasl_failure_text(const XmlElement &failure)
{
    const std::string condition
        = failure.children.empty() ? "" : std::string(failure.children.front().local_name());
    return with_value(k_login_refused, condition);
}

XmlElement sasl_scram_auth(std::string_view client_first)
{
    return XmlElement::make("auth")
        .with_attr("xmlns", std::string(k_ns_sasl))
        .with_attr("mechanism", "SCRAM-SHA-1")
        .with_text(base64_encode(client_first));
}

// Carries the client-final message that scram_sha1_exchange computes from the decoded challenge.
XmlElement sasl_response(std::string_view client_final)
{
    return XmlElement::make("response")
        .with_attr("xmlns", std::string(k_ns_sasl))
        .with_text(base64_encode(client_final));
}

XmlElement sasl_plain_auth(std::string_view user, std::string_view password)
{
    // PLAIN is an authorization identity, the user and the password, separated by zero bytes. The
    // identity is left empty, hence the leading zero. User "ann" with password "pw" makes 7 bytes,
    // so 12 Base64 characters. The count-and-character constructor is needed because a "\0"
    // literal would convert to an empty string.
    std::string message(1, '\0');
    message += user;
    message += '\0';
    message += password;
    return XmlElement::make("auth")
        .with_attr("xmlns", std::string(k_ns_sasl))
        .with_attr("mechanism", "PLAIN")
        .with_text(base64_encode(message));
}

core::Result<std::string> challenge_text(const XmlElement &challenge)
{
    // Whitespace around the text would upset the length check in base64_decode, so it is trimmed
    // first.
    auto decoded = base64_decode(core::trim_white_space(challenge.text));
    if (!decoded)
        return decoded;
    if (!core::is_utf8(*decoded))
        return core::fail("text is not UTF-8");
    return decoded;
}

// A fresh random part on each call keeps two logins of the same user from asking for the same
// resource.
std::string bind_resource()
{
    return "zarn-" + random_id().substr(0, 8);
}

// The iq has no id yet. is_reply_to recognizes an answer by its id alone, so the caller has to add
// one to use it; session_request is the same.
XmlElement bind_request(std::string_view resource)
{
    return XmlElement::make("iq")
        .with_attr("type", "set")
        .with_child(XmlElement::make("bind")
                        .with_attr("xmlns", std::string(k_ns_bind))
                        .with_child(XmlElement::make("resource").with_text(std::string(resource))));
}

XmlElement session_request()
{
    return XmlElement::make("iq")
        .with_attr("type", "set")
        .with_child(XmlElement::make("session").with_attr("xmlns", std::string(k_ns_session)));
}

std::string bound_jid(const XmlElement &reply, std::string_view user, std::string_view domain)
{
    // The server may bind a different resource from the one requested, so its answer is preferred.
    // The fallback has no resource part.
    for (const auto &c : reply.children)
        if (const XmlElement *jid = c.find_descendant("jid"))
            return jid->text;
    return std::string(user) + "@" + std::string(domain);
}

bool session_required(const XmlElement &features)
{
    const XmlElement *session = features.child("session");
    // A session feature marked optional counts as not required, as does a missing one.
    return session && !session->child("optional");
}

} // namespace velok::messenger
