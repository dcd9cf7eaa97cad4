/*
 * Parses URL text into a Url, resolving it against an optional base, and writes it back in normal
 * form, in the manner of the WHATWG URL standard. Url::parse trims and repairs the input, then
 * runs a state machine over its bytes that fills the Url piece by piece. Hosts go through
 * parse_host, which picks the IPv6, opaque, domain or IPv4 form. User name, password, path, query
 * and fragment are percent-encoded while parsing, so the accessors and href mainly join stored
 * strings. Failures come back as Result errors with one of the fixed messages.
 */
#include "core/url.h"

#include <array>
#include <limits>
#include <unicode/uidna.h>

namespace velok::core {

namespace {

constexpr const char *kEmptyHost = "empty host";
constexpr const char *kBadIdna = "invalid international domain name";
constexpr const char *kBadPort = "invalid port number";
constexpr const char *kBadIpv4 = "invalid IPv4 address";
constexpr const char *kBadIpv6 = "invalid IPv6 address";
constexpr const char *kBadDomainChar = "invalid domain character";
constexpr const char *kNoBase = "relative URL without a base";
constexpr const char *kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr const char *kTooLong = "URLs more than 4 GB are not supported";

// Lies outside 0 to 255, so no input byte, NUL included, is mistaken for the end. The character
// tests below take an int and answer false for it.
constexpr int kEof = -1;

bool is_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}
bool is_hex(int c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex accepts. Setting bit 0x20 folds upper case to lower, so 'B'
// (0x42) becomes 'b' (0x62) and yields 11.
int hex_value(int c)
{
    if (is_digit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// Changes ASCII letters only, so the bytes of UTF-8 sequences stay intact.
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}
std::string lowered(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = lower(c);
    return out;
}

// Tells whether a byte must be written as %XX. '%' itself is only in the Component and
// FormUrlencoded sets; with the others, escapes already present in the input are kept and not
// encoded twice.
bool in_set(unsigned char c, EncodeSet set)
{
    // Controls, DEL and bytes from 0x80 up are encoded in every set, so a non-ASCII character is
    // escaped byte by byte: U+00E9, stored as C3 A9, becomes %C3%A9.
    if (c < 0x20 || c > 0x7E)
        return true;
    auto any
        = [c](std::string_view chars) { return chars.find(char(c)) != std::string_view::npos; };
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return any(" \"<>`");
    case EncodeSet::Query:
        return any(" \"#<>");
    case EncodeSet::SpecialQuery:
        return any(" \"#<>'");
    case EncodeSet::Path:
        return any(" \"#<>?^`{}");
    case EncodeSet::Userinfo:
        return any(" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::Component:
        return any(" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::FormUrlencoded:
        return any(" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
    }
    return true;
}

void append_encoded(std::string &out, unsigned char c, EncodeSet set)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += char(c);
    }
}

// Input must be scalar values: each ill-formed UTF-8 sequence becomes U+FFFD.
std::string well_formed_utf8(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        size_t len = 0;
        // Bounds of the second byte, narrowed below for some lead bytes; later bytes may span the
        // whole of 0x80 to 0xBF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80)
            len = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
            // would encode a surrogate.
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would
            // pass U+10FFFF.
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        size_t n = 1;
        for (; n < len && i + n < in.size(); ++n) {
            const auto t = static_cast<unsigned char>(in[i + n]);
            if (t < (n == 1 ? lo : 0x80) || t > (n == 1 ? hi : 0xBF))
                break;
        }
        if (n == len)
            out.append(in.substr(i, len));
        else
            out += "\xEF\xBF\xBD";
        // In a broken sequence n counts just the bytes that fitted, so the offending byte is read
        // again as a possible start: E2 82 41 gives one U+FFFD and then 'A'.
        i += n;
    }
    return out;
}

bool is_forbidden_host_char(unsigned char c)
{
    // The explicit length is needed because the list begins with NUL, where a plain C string would
    // end.
    return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(char(c)) != std::string_view::npos;
}
bool is_forbidden_domain_char(unsigned char c)
{
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, octal with a leading "0", or hex with "0x".
std::optional<uint64_t> parse_ipv4_number(std::string_view s)
{
    if (s.empty())
        return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // Once the prefix is removed there may be no digits left, so "0x" reads as 0.
    uint64_t value = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix)
            d = c - '0';
        else
            return std::nullopt;
        // Anything past 2^32 fails later; saturate instead of wrapping.
        value = value > (uint64_t(1) << 40) ? value : value * radix + d;
    }
    return value;
}

// The result has at least one part, possibly empty, so callers may use back() without a check:
// "a." gives "a" and "", and empty text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides from the last part alone, one trailing dot ignored, whether a domain has to be an IPv4
// address. Once this is true, a failure in parse_ipv4 rejects the host instead of leaving it a
// domain.
bool ends_in_a_number(std::string_view domain)
{
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // An all-digit part counts even when it is no valid number: "1.09" passes here and then fails
    // in parse_ipv4, since 9 is no octal digit.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last one filling the bytes that the others leave. "192.168.257"
// yields 192, 168 and 257, and since 257 is 1 * 256 + 1 the address is 192.168.1.1.
Result<UrlHost> parse_ipv4(std::string_view input)
{
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return fail(kBadIpv4);
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return fail(kBadIpv4);
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return fail(kBadIpv4);
    // The limit depends on the bytes left for the last part: 2^32 for a lone number, 2^16 after
    // two others, 256 after three.
    if (numbers.back() >= (uint64_t(1) << (8 * (5 - numbers.size()))))
        return fail(kBadIpv4);
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((address >> shift) & 255);
        if (shift)
            text += '.';
    }
    return UrlHost { UrlHost::Kind::Ipv4, text };
}

// Takes the text between the brackets and returns the normal spelling with brackets. It first
// fills eight 16-bit pieces and then serialises them, so different spellings of one address come
// out equal.
Result<UrlHost> parse_ipv6(std::string_view in)
{
    std::array<uint16_t, 8> pieces {};
    int index = 0;
    // Index of the piece that follows "::", or -1 while none was seen. A second "::" is refused,
    // as the size of each gap would be ambiguous.
    int compress = -1;
    size_t p = 0;
    auto at
        = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail(kBadIpv6);
        p += 2;
        // The "::" takes up a piece of its own, so it stands for at least one zero piece.
        compress = ++index;
    }
    while (at(p) != kEof) {
        // Input left over after eight pieces is an error, and the check also keeps the writes to
        // pieces in range.
        if (index == 8)
            return fail(kBadIpv6);
        if (at(p) == ':') {
            if (compress != -1)
                return fail(kBadIpv6);
            ++p;
            compress = ++index;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0)
                return fail(kBadIpv6);
            // The digits just read as hexadecimal belong to the first decimal number, so step back
            // and read them again.
            p -= length;
            if (index > 6)
                return fail(kBadIpv6);
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail(kBadIpv6);
                }
                if (!is_digit(at(p)))
                    return fail(kBadIpv6);
                while (is_digit(at(p))) {
                    int n = at(p) - '0';
                    // The value -1 means no digit yet. A digit after a leading 0 is refused, so
                    // "0" passes and "01" does not.
                    if (piece == -1)
                        piece = n;
                    else if (piece == 0)
                        return fail(kBadIpv6);
                    else
                        piece = piece * 10 + n;
                    if (piece > 255)
                        return fail(kBadIpv6);
                    ++p;
                }
                // Two numbers share a piece: 192.168 gives 192 * 256 + 168 = 0xC0A8. The index
                // moves on after the second and the fourth.
                pieces[index] = uint16_t(pieces[index] * 0x100 + piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++index;
            }
            if (numbers_seen != 4)
                return fail(kBadIpv6);
            break;
        }
        // After a piece, a ':' needs something behind it, be it another piece or the second colon
        // of "::", so "1:" is refused.
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEof)
                return fail(kBadIpv6);
        } else if (at(p) != kEof) {
            return fail(kBadIpv6);
        }
        pieces[index++] = uint16_t(value);
    }
    // Moves the pieces read after "::" to the end, last one first, while the zeros swapped out
    // fill the gap. For "1::2" compress is 2 and index 3, so one swap carries the 2 from piece 2
    // to piece 7.
    if (compress != -1) {
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[compress + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        // Without "::" all eight pieces must have been written out.
        return fail(kBadIpv6);
    }
    // Serialise: lower-case hex, the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0)
            continue;
        ignore0 = false;
        if (i == best) {
            // Past the start, the piece before has already written one ':', so a single one
            // completes the "::".
            text += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        uint16_t v = pieces[i];
        // Runs at least once, so a zero piece outside the shortened run prints as "0".
        do {
            hex.insert(hex.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v);
        text += hex;
        if (i != 7)
            text += ':';
    }
    text += ']';
    return UrlHost { UrlHost::Kind::Ipv6, text };
}

// Accepts "C:" and, unless normalized is set, "C|" as well.
bool is_windows_drive_letter(std::string_view s, bool normalized = false)
{
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// The drive letter must be the whole text or be followed by a delimiter, so "C:/x" counts and
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s)
{
    return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2))
        && (s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos);
}

// The Path set leaves '%' alone, so an encoded dot reaches this test as "%2e" or "%2E" and must
// count as a dot too.
bool is_single_dot(std::string_view s)
{
    return s == "." || lowered(s) == "%2e";
}
bool is_double_dot(std::string_view s)
{
    const std::string l = lowered(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void copy_authority(Url &url, const Url &base)
{
    url.username = base.username;
    url.password = base.password;
    url.host = base.host;
    url.port = base.port;
}

// Removes the last segment, for ".." and for the file name of a base path. The lone drive letter
// of a file URL stays, so ".." cannot climb above "C:"; an empty path is left as it is.
void shorten_path(Url &url)
{
    if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true))
        return;
    if (!url.path.empty())
        url.path.pop_back();
}

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

} // namespace

std::string percent_encode(std::string_view text, EncodeSet set)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// Space has to be handled before the set, which would turn it into %20: "a b+c" becomes "a+b%2Bc".
std::string form_urlencode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ')
            out += '+';
        else
            append_encoded(out, static_cast<unsigned char>(c), EncodeSet::FormUrlencoded);
    }
    return out;
}

// A '%' without two hex digits after it stays, so "100%" is unchanged. The result is raw bytes and
// need not be valid UTF-8, which is why parse_host repairs it afterwards.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Maps a domain to its ASCII form, with international labels in Punycode. ICU's mapping also folds
// case, so "EXAMPLE.com" becomes "example.com".
Result<std::string> domain_to_ascii(std::string_view domain)
{
    UErrorCode status = U_ZERO_ERROR;
    // Non-transitional, with the bidi and joiner checks; hyphen placement, STD3 rules and DNS
    // lengths are not checked by browsers.
    static UIDNA *idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ
            | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    // The instance is opened once and kept for later calls; had that failed, each later call would
    // end here as well.
    if (!idna)
        return fail(kBadIdna);
    // A first guess at the size. If it is too small, ICU reports the length it needs and the
    // second attempt uses a buffer that fits.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), int32_t(domain.size()), out.data(),
            int32_t(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(size_t(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status))
            return fail(kBadIdna);
        // Faults that ICU reports but that are accepted here, so "a..b" or an overlong label
        // passes. Any other error bit rejects the domain.
        constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
            | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN
            | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (info.errors & ~kIgnored)
            return fail(kBadIdna);
        out.resize(size_t(n));
        // Some input maps to nothing at all, such as a lone soft hyphen.
        if (out.empty())
            return fail(kBadIdna);
        // This has to look at the mapped text, as the mapping can produce forbidden characters:
        // the full-width percent sign U+FF05 becomes '%'.
        for (char c : out)
            if (is_forbidden_domain_char(static_cast<unsigned char>(c)))
                return fail(kBadDomainChar);
        return out;
    }
    return fail(kBadIdna);
}

// Chooses the kind of host. Brackets mean IPv6 whatever the scheme; is_opaque, which Url::parse
// sets for schemes that are not special, keeps the text nearly as written; anything else becomes
// an ASCII domain or an IPv4 address.
Result<UrlHost> parse_host(std::string_view input, bool is_opaque)
{
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return fail(kBadIpv6);
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) {
        for (char c : input)
            if (is_forbidden_host_char(static_cast<unsigned char>(c)))
                return fail(kBadDomainChar);
        return UrlHost { input.empty() ? UrlHost::Kind::Empty : UrlHost::Kind::Opaque,
            percent_encode(input, EncodeSet::C0Control) };
    }
    if (input.empty())
        return fail(kEmptyHost);
    // The order matters: escapes are decoded, the bytes repaired to UTF-8, and only then mapped,
    // so "%41.com" and "a.com" give the same host.
    auto ascii = domain_to_ascii(well_formed_utf8(percent_decode(input)));
    if (!ascii)
        return fail(ascii.error());
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return UrlHost { UrlHost::Kind::Domain, std::move(*ascii) };
}

bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss"
        || scheme == "ftp" || scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// Without a base the input must be absolute. The loop runs p up to and including len, so the state
// reached last sees kEof and can finish its component. The base is read during the call and its
// parts are copied.
Result<Url> Url::parse(std::string_view raw, const Url *base)
{
    if (raw.size() > std::numeric_limits<uint32_t>::max())
        return fail(kTooLong);
    std::string input;
    {
        size_t b = 0, e = raw.size();
        while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20)
            ++b;
        while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20)
            --e;
        // Tabs and line breaks are dropped wherever they stand, even inside a scheme or a host.
        for (char c : raw.substr(b, e - b))
            if (c != '\t' && c != '\n' && c != '\r')
                input += c;
        input = well_formed_utf8(input);
    }
    // Signed, because p drops to -1 when the scan starts over.
    const auto len = static_cast<std::ptrdiff_t>(input.size());
    auto at = [&](std::ptrdiff_t i) -> int {
        return i >= 0 && i < len ? static_cast<unsigned char>(input[size_t(i)]) : kEof;
    };
    auto rest = [&](std::ptrdiff_t i) -> std::string_view {
        return i < len ? std::string_view(input).substr(size_t(i)) : std::string_view();
    };

    Url url;
    State state = State::SchemeStart;
    // Collects a component until its end is known. It is cleared before the next state collects,
    // except for a drive letter that FileHost hands on to Path.
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    // The buffer becomes the host, or the reason it cannot be one.
    auto take_host = [&]() -> Result<void> {
        auto host = parse_host(buffer, !url.is_special());
        if (!host)
            return fail(host.error());
        url.host = std::move(*host);
        buffer.clear();
        return {};
    };
    // "?" and "#" start the query or the fragment from any state that allows both.
    auto start_query_or_fragment = [&](int c) {
        if (c == '?') {
            url.query = std::string();
            state = State::Query;
        } else if (c == '#') {
            url.fragment = std::string();
            state = State::Fragment;
        } else {
            return false;
        }
        return true;
    };
    // Where the authority (userinfo, host, port) stops.
    auto ends_authority = [&](int c) {
        return c == kEof || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\');
    };

    // The loop's ++p also runs after a case that stepped back, so --p means that the next state
    // reads the same character again.
    for (std::ptrdiff_t p = 0; p <= len; ++p) {
        const int c = at(p);
        switch (state) {
        case State::SchemeStart:
            if (is_alpha(c)) {
                buffer += lower(char(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p;
            }
            break;
        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += lower(char(c));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                // This test comes first because "file" is special too but has states of its own,
                // with an optional host and drive letters.
                if (url.scheme == "file") {
                    state = State::File;
                } else if (url.is_special() && base && base->scheme == url.scheme) {
                    // With a base of the same scheme, "http:a" is a relative reference, although
                    // it names a scheme.
                    state = State::SpecialRelativeOrAuthority;
                } else if (url.is_special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (at(p + 1) == '/') {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    // No slash after the colon, as in "mailto:x", so the rest is one string kept
                    // in path[0], which must exist before OpaquePath appends to it.
                    url.opaque_path = true;
                    url.path.assign(1, std::string());
                    state = State::OpaquePath;
                }
            } else {
                // There was no scheme after all, as in "a/b", so the letters read so far belong to
                // something else and the scan starts over at the first byte.
                buffer.clear();
                state = State::NoScheme;
                p = -1;
            }
            break;
        case State::NoScheme:
            if (!base)
                return fail(kNoBase);
            // An opaque path has no segments to resolve against, so such a base can only be given
            // a new fragment.
            if (base->opaque_path && c != '#')
                return fail(kOpaqueBase);
            if (base->opaque_path) {
                url.scheme = base->scheme;
                url.path = base->path;
                url.opaque_path = true;
                url.query = base->query;
                url.fragment = std::string();
                state = State::Fragment;
            } else {
                state = base->scheme == "file" ? State::File : State::Relative;
                --p;
            }
            break;
        case State::SpecialRelativeOrAuthority:
            if (c == '/' && at(p + 1) == '/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::Relative:
            // Both states that lead here have made sure of a base. The scheme is set first because
            // is_special() depends on it.
            url.scheme = base->scheme;
            if (c == '/' || (url.is_special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                copy_authority(url, *base);
                url.path = base->path;
                url.query = base->query;
                if (!start_query_or_fragment(c) && c != kEof) {
                    url.query.reset();
                    shorten_path(url);
                    state = State::Path;
                    --p;
                }
            }
            break;
        case State::RelativeSlash:
            if (url.is_special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                copy_authority(url, *base);
                state = State::Path;
                --p;
            }
            break;
        case State::SpecialAuthoritySlashes:
            // Two slashes or not, any that follow are skipped next.
            state = State::SpecialAuthorityIgnoreSlashes;
            p += c == '/' && at(p + 1) == '/' ? 1 : -1;
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;
        // Reads ahead to find out whether an '@' closes a user name and password; what follows the
        // last '@' is then read again by Host.
        case State::Authority:
            if (c == '@') {
                // The earlier '@' was part of the user name or password, so it is put back in
                // encoded form: "a@b@h" gives the user name "a%40b".
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    // The first ':' splits the name from the password; later ones belong to the
                    // password and are stored as %3A.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username,
                        static_cast<unsigned char>(b), EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (ends_authority(c)) {
                if (at_sign_seen && buffer.empty())
                    return fail(kEmptyHost);
                // Goes back over the buffered bytes, plus one for the loop's ++p, so that Host
                // starts at the first byte after the last '@', or after the slashes if there was
                // none.
                p -= std::ptrdiff_t(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += char(c);
            }
            break;
        case State::Host:
            // Colons within brackets belong to an IPv6 address, so in "[::1]:80" only the last one
            // starts the port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return fail(kEmptyHost);
                if (auto host = take_host(); !host.ok())
                    return fail(host.error());
                state = State::Port;
            } else if (ends_authority(c)) {
                --p;
                if (url.is_special() && buffer.empty())
                    return fail(kEmptyHost);
                if (auto host = take_host(); !host.ok())
                    return fail(host.error());
                state = State::PathStart;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += char(c);
            }
            break;
        case State::Port:
            if (is_digit(c)) {
                buffer += char(c);
            } else if (ends_authority(c)) {
                if (!buffer.empty()) {
                    uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + uint32_t(d - '0');
                        // Tested after each digit, so a long run of digits cannot overflow port.
                        if (port > 65535)
                            return fail(kBadPort);
                    }
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = uint16_t(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                return fail(kBadPort);
            }
            break;
        case State::File:
            url.scheme = "file";
            // From here on the URL has a host, though perhaps an unnamed one, which makes href
            // write "//" after "file:".
            url.host = UrlHost {};
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base && base->scheme == "file") {
                url.host = base->host;
                url.path = base->path;
                url.query = base->query;
                if (!start_query_or_fragment(c) && c != kEof) {
                    url.query.reset();
                    // A drive letter starts a path of its own, so the base's path is dropped
                    // whole; otherwise only its last segment goes.
                    if (!starts_with_windows_drive_letter(rest(p)))
                        shorten_path(url);
                    else
                        url.path.clear();
                    state = State::Path;
                    --p;
                }
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base && base->scheme == "file") {
                    url.host = base->host;
                    if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty()
                        && is_windows_drive_letter(base->path[0], true))
                        url.path.push_back(base->path[0]);
                }
                state = State::Path;
                --p;
            }
            break;
        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter stays in the buffer and becomes the first path segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host = UrlHost {};
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host)
                        return fail(host.error());
                    // In a file URL "localhost" means the same as no host, so both are stored
                    // alike.
                    if (host->text == "localhost")
                        host = UrlHost {};
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += char(c);
            }
            break;
        case State::PathStart:
            if (url.is_special()) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (!start_query_or_fragment(c) && c != kEof) {
                state = State::Path;
                if (c != '/')
                    --p;
            }
            break;
        case State::Path: {
            const bool slash = c == '/' || (url.is_special() && c == '\\');
            if (c == kEof || slash || c == '?' || c == '#') {
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    // When the dots end the path, an empty segment keeps the trailing slash, so
                    // "/a/b/.." gives "/a/", just as "/a/b/../" does.
                    if (!slash)
                        url.path.emplace_back();
                } else if (is_single_dot(buffer)) {
                    if (!slash)
                        url.path.emplace_back();
                } else {
                    // Only the first segment can be a drive; "C|" is stored as "C:", the form that
                    // shorten_path recognises.
                    if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path.push_back(buffer);
                }
                buffer.clear();
                start_query_or_fragment(c);
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
            }
            break;
        }
        case State::OpaquePath:
            if (!start_query_or_fragment(c) && c != kEof) {
                append_encoded(url.path[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
            }
            break;
        case State::Query:
            if (c == '#') {
                url.fragment = std::string();
                state = State::Fragment;
            } else if (c != kEof) {
                // The scheme decides about the single quote: SpecialQuery encodes it and Query
                // does not.
                append_encoded(*url.query, static_cast<unsigned char>(c),
                    url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
            }
            break;
        case State::Fragment:
            if (c != kEof)
                append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
            break;
        }
    }
    // Encoding can triple the length and a base adds its own parts, so the result is measured as
    // well as the input.
    if (url.href().size() > std::numeric_limits<uint32_t>::max())
        return fail(kTooLong);
    return url;
}

std::string Url::host_and_port() const
{
    if (!host)
        return {};
    return port ? host->text + ":" + std::to_string(*port) : host->text;
}

// Segments are stored without their slashes: "a" followed by an empty segment gives "/a/", and no
// segments give an empty string.
std::string Url::pathname() const
{
    if (opaque_path)
        return path.empty() ? std::string() : path[0];
    std::string out;
    for (const auto &segment : path)
        out += "/" + segment;
    return out;
}

// A missing and an empty query both give an empty string, whereas href keeps a bare '?'.
std::string Url::search() const
{
    return query && !query->empty() ? "?" + *query : std::string();
}

std::string Url::hash() const
{
    return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

std::string Url::href() const
{
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += "@";
        }
        out += host_and_port();
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        // Keeps "web+demo:/.//not-a-host/" from reading back with a host.
        out += "/.";
    }
    out += pathname();
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

std::string Url::origin() const
{
    if (scheme == "blob") {
        auto inner = Url::parse(pathname());
        // Admitting just http and https means the nested call cannot recurse further.
        if (inner && (inner->scheme == "http" || inner->scheme == "https"))
            return inner->origin();
        return "null";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss"
        || scheme == "ftp")
        return scheme + "://" + host_and_port();
    return "null";
}

} // namespace velok::core
