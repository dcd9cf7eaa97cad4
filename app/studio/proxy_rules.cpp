/*
 * Holds the rules of a local proxy in front of the studio: which requests are refused, which
 * headers and paths get special treatment, and how bodies and redirects are altered. The checks
 * are pure functions of a request's or response's parts. Only BodyRewriter keeps state, because a
 * name to be renamed may be split between two pieces of a body.
 */
#include "studio/proxy_rules.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace velok::studio {

// Expects a lower-case name. Accept-Encoding is listed although it is not a connection header:
// BodyRewriter compares plain bytes and would find no names in a compressed body.
bool is_hop_header(const QByteArray &lower_name)
{
    static const std::array<const char *, 9> names
        = { "accept-encoding", "connection", "keep-alive", "proxy-authorization",
              "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade" };
    return std::any_of(names.begin(), names.end(), [&](const char *n) { return lower_name == n; });
}

bool is_studio_logo_path(const QByteArray &target)
{
    const qsizetype q = target.indexOf('?');
    // The query is cut off first, so "/favicon.png?v=2" still matches the exact names.
    const QByteArray path = q < 0 ? target : target.left(q);
    static const std::array<const char *, 8> exact
        = { "/favicon.png", "/unsloth.ico", "/rounded.png", "/pwa-192.png", "/sticker.png",
              "/rounded-512.png", "/unsloth-gem.png", "/circle-logo-small.png" };
    if (std::any_of(exact.begin(), exact.end(), [&](const char *p) { return path == p; }))
        return true;
    return path.startsWith("/Sloth emojis/") || path.startsWith("/Sloth%20emojis/");
}

// Lets through only targets in path form; a full URL, "*" or the "host:port" of CONNECT fails.
bool is_forwardable_target(const QByteArray &target)
{
    return target.startsWith('/');
}

namespace {

// Compares all of both, so the time taken tells nothing of where a guess goes wrong.
bool same_secret(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

// Gives 400 for a malformed request, 403 for one not allowed, and nothing when it may pass. An
// empty panel key refuses everything: a request that sends the header is forbidden, and one
// without it has no key.
std::optional<int> refusal_status(
    const HttpHeaders &headers, quint16 proxy_port, const QByteArray &panel_key)
{
    const QByteArray own_host = "127.0.0.1:" + QByteArray::number(proxy_port);
    const QByteArray own_origin = "http://" + own_host;
    const QByteArray key_name = QByteArray(k_panel_key_header).toLower();
    int hosts = 0;
    int keys = 0;
    // Remembered instead of returned at once, so that a wrong Host later in the list still yields
    // 400.
    bool forbidden = false;
    for (const HttpHeader &h : headers) {
        const QByteArray name = h.name.toLower();
        if (name == key_name
            && (++keys > 1 || panel_key.isEmpty() || !same_secret(h.value, panel_key)))
            forbidden = true;
        // The comparison is exact, so "localhost" with the right port is refused too, as is a
        // second Host header.
        if (name == "host" && (++hosts > 1 || h.value != own_host))
            return 400;
        if (name == "origin" && h.value != own_origin)
            forbidden = true;
        // "same-site" too: another port of 127.0.0.1 is the same site, not this origin.
        if (name == "sec-fetch-site" && h.value != "same-origin" && h.value != "none")
            forbidden = true;
        // The slash closes the port number: without it, a proxy on port 808 would accept a referer
        // from port 8080.
        if (name == "referer" && h.value != own_origin && !h.value.startsWith(own_origin + '/'))
            forbidden = true;
    }
    // The two headers can disagree on where the body ends, so a request with both is refused.
    if (net::has_header(headers, "content-length") && net::has_header(headers, "transfer-encoding"))
        return 400;
    if (forbidden || keys == 0)
        return 403;
    return std::nullopt;
}

// Allows tab and printable ASCII, which keeps out line breaks that would split a header. An empty
// value passes.
bool is_plain_header_value(const QByteArray &value)
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u < 0x7f);
    });
}

bool should_rewrite(const std::optional<QByteArray> &content_type)
{
    if (!content_type || !is_plain_header_value(*content_type))
        return false;
    // Matching by substring lets parameters through, as in "text/html; charset=utf-8". The case
    // must match.
    return content_type->contains("javascript") || content_type->contains("text/html")
        || content_type->contains("ecmascript");
}

namespace {

// The sizes leave out the terminating zero. Renaming overwrites in place, so each renamed form
// must have the same length as its original.
constexpr qsizetype k_prefix_len = sizeof k_bridge_prefix - 1;
constexpr qsizetype k_detect_len = sizeof k_bridge_detect - 1;

// Renames from the start of `bytes`, in place, at each position from which at least `ahead`
// bytes remain; gives the position where it stopped, from which the renaming goes on. Near the
// end a name is looked for only where enough bytes remain for it.
qsizetype rename_bridge_names(QByteArray &bytes, qsizetype ahead)
{
    char *p = bytes.data();
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n && n - i >= ahead) {
        if (n - i >= k_prefix_len && std::memcmp(p + i, k_bridge_prefix, k_prefix_len) == 0) {
            std::memcpy(p + i, k_bridge_prefix_renamed, k_prefix_len);
            // Steps over the whole replacement, so its bytes are never searched again.
            i += k_prefix_len;
        } else if (n - i >= k_detect_len
            && std::memcmp(p + i, k_bridge_detect, k_detect_len) == 0) {
            std::memcpy(p + i, k_bridge_detect_renamed, k_detect_len);
            i += k_detect_len;
        } else {
            ++i;
        }
    }
    return i;
}

} // namespace

// Returns what is settled and holds back the rest. If the longer name had 10 bytes, 25 pending
// bytes without a match would release 16 and keep 9, as a name could still begin in those 9.
QByteArray BodyRewriter::feed(const QByteArray &piece)
{
    m_pending += piece;
    // With the longer name's length ahead, what a position becomes is known for good.
    const qsizetype done = rename_bridge_names(m_pending, k_prefix_len);
    QByteArray out = m_pending.left(done);
    m_pending.remove(0, done);
    return out;
}

// Must follow the last piece, or the held tail is lost. With 1 byte ahead the search runs to the
// very end, and the exchange leaves the rewriter empty for another body.
QByteArray BodyRewriter::finish()
{
    rename_bridge_names(m_pending, 1);
    return std::exchange(m_pending, {});
}

QByteArray rewrite_studio_body(const QByteArray &body)
{
    BodyRewriter rewriter;
    QByteArray out = rewriter.feed(body);
    return out + rewriter.finish();
}

// Swaps the studio's base URL for the proxy's and keeps the remainder, so base plus "/login?a=1"
// leads to "/login?a=1" on the proxy. Relative locations and other hosts give nothing.
std::optional<QByteArray> map_location(
    const QByteArray &location, const QByteArray &studio_url, quint16 proxy_port)
{
    if (!is_plain_header_value(location) || !location.startsWith(studio_url))
        return std::nullopt;
    return "http://127.0.0.1:" + QByteArray::number(proxy_port) + location.mid(studio_url.size());
}

// The image is a function-local static, so the returned reference stays valid between calls.
const QByteArray &proxy_logo_svg()
{
    static const QByteArray svg = QByteArrayLiteral(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">"
        "<defs><radialGradient id=\"g\" cx=\"35%\" cy=\"30%\" r=\"75%\">"
        "<stop offset=\"0\" stop-color=\"#1fc28a\"/><stop offset=\"1\" stop-color=\"#00a76f\"/>"
        "</radialGradient></defs>"
        "<circle cx=\"32\" cy=\"32\" r=\"31\" fill=\"url(#g)\"/>"
        "<circle cx=\"32\" cy=\"32\" r=\"25\" fill=\"none\" stroke=\"#fff\" "
        "stroke-opacity=\".18\" stroke-width=\"1.5\"/></svg>");
    return svg;
}

} // namespace velok::studio
