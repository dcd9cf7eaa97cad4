#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "net/http_message.h"

namespace velok::studio {

using net::HttpHeader;
using net::HttpHeaders;

// The names by which a page's scripts would find this program's command bridge, and what the
// proxy writes in their place (each the same length, so a body keeps its size).
inline constexpr char k_bridge_prefix[] = "__VELOK_";
inline constexpr char k_bridge_detect[] = "isVelok";
inline constexpr char k_bridge_prefix_renamed[] = "__VKSTU_";
inline constexpr char k_bridge_detect_renamed[] = "isVkStu";

inline constexpr char k_look_path[] = "/__velok/look.css";
// The header by which the program's own studio panel shows the key of this run's proxy; no page
// can set it (a script's request that tried would be asked about it first, and refused), and it
// never reaches the studio.
inline constexpr char k_panel_key_header[] = "Velok-Panel-Key";
inline constexpr char k_logo_path[] = "/__velok/logo.svg";

// Headers that belong to one connection; names in lower case.
bool is_hop_header(const QByteArray &lower_name);
// A studio logo or icon file, by the path before any "?".
bool is_studio_logo_path(const QByteArray &target);
// Only origin-form targets are forwarded: anything else, glued to the studio URL, could change
// the host the request goes to.
bool is_forwardable_target(const QByteArray &target);
// Visible ASCII, spaces and tabs only.
bool is_plain_header_value(const QByteArray &value);
// The status with which the proxy refuses a request before anything else, or none. Loopback
// alone does not mean the panel: a page that rebinds a name of its own to 127.0.0.1 reaches the
// proxy under that name (400: only the Host "127.0.0.1:" + `proxy_port` is served, or none from
// an old client), and a page of another site may post to it blind or embed what it serves
// (403: an Origin that is not the proxy's own; Fetch metadata that names another origin, as an
// image or a script of another page sends without an Origin; a Referer of another origin). A
// tab that a page had the program open (a link to a new window, a middle click, a redirect)
// comes as the user's own load, with none of those: only the panel's key tells the panel
// (403 without it, or with another). A body framed by both Content-Length and
// Transfer-Encoding could be read two ways on the way to the studio (400).
std::optional<int> refusal_status(
    const HttpHeaders &headers, quint16 proxy_port, const QByteArray &panel_key);
// HTML and scripts are rewritten (the type tested case-sensitively).
bool should_rewrite(const std::optional<QByteArray> &content_type);
// The bridge names renamed, in one pass, byte for byte.
QByteArray rewrite_studio_body(const QByteArray &body);
// The same for a body that arrives in pieces, with the same result as on the whole: the last
// bytes of a piece that could begin a name wait for the next one.
class BodyRewriter
{
public:
    // The renamed bytes that no later piece can change.
    QByteArray feed(const QByteArray &piece);
    // The rest, at the end of the body.
    QByteArray finish();

private:
    QByteArray m_pending;
};
// A redirect into the studio's origin points at the proxy's origin instead; none: unchanged.
std::optional<QByteArray> map_location(
    const QByteArray &location, const QByteArray &studio_url, quint16 proxy_port);

// The program's logo: a round green badge.
const QByteArray &proxy_logo_svg();

} // namespace velok::studio
