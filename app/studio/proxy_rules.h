#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace velok::studio {

// The names by which a page's scripts would find this program's command bridge, and what the
// proxy writes in their place (each the same length, so a body keeps its size).
inline constexpr char k_bridge_prefix[] = "__VELOK_";
inline constexpr char k_bridge_detect[] = "isVelok";
inline constexpr char k_bridge_prefix_renamed[] = "__VKSTU_";
inline constexpr char k_bridge_detect_renamed[] = "isVkStu";

inline constexpr char k_look_path[] = "/__velok/look.css";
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
// HTML and scripts are rewritten (the type tested case-sensitively).
bool should_rewrite(const std::optional<QByteArray> &content_type);
// The bridge names renamed, in one pass, byte for byte.
QByteArray rewrite_studio_body(const QByteArray &body);
// A redirect into the studio's origin points at the proxy's origin instead; none: unchanged.
std::optional<QByteArray> map_location(
    const QByteArray &location, const QByteArray &studio_url, quint16 proxy_port);

// The program's logo: a round green badge.
const QByteArray &proxy_logo_svg();

} // namespace velok::studio
