/*
 * Turns visits, downloads and site icons into JSON text and back. For visits and downloads one
 * field table drives both directions: records_to_json walks it to write, and RecordReader looks up
 * each member it meets in it. Parsing is event-driven: run_sax feeds the text to a reader whose
 * callbacks store values straight into the result or return false to stop, and the result is
 * handed out only when the whole text has passed. The lower-cased search copies are not written,
 * so parse_visits rebuilds them, and code that changes a title or URL has to refresh them.
 */
#include "history/history_records.h"

#include <QString>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace velok::history {

namespace {

bool is_ascii(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// Bytes from 0x80 up are copied unchanged, so UTF-8 stays UTF-8; quotes, backslashes and control
// bytes are escaped.
void append_string(std::string &out, std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : s) {
        const auto u = (unsigned char)c;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 15];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// The key goes out unescaped, which suits the plain names of the tables but not arbitrary text.
void append_member(std::string &out, const char *key, std::string_view value)
{
    out += '"';
    out += key;
    out += "\":";
    append_string(out, value);
}

// For integers. A std::string would pick this template too, as the closer match, and not compile
// in std::to_string, so text has to be passed as std::string_view.
template <class N> void append_member(std::string &out, const char *key, N value)
{
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
}

using sax_json = nlohmann::json;

// The value types a SAX reader of nlohmann::json names.
struct SaxTypes
{
    using number_integer_t = sax_json::number_integer_t;
    using number_unsigned_t = sax_json::number_unsigned_t;
    using number_float_t = sax_json::number_float_t;
    using string_t = sax_json::string_t;
    using binary_t = sax_json::binary_t;
};

enum class Kind { Unsigned, Signed, Text };

// Maps one JSON member to a data member of R. `kind` decides which of the three pointers is
// followed, without a null check, so the pointer for that kind has to be set.
template <class R> struct Field
{
    // The writer uses name.data() as a C string, so the name needs the closing zero of a literal.
    std::string_view name;
    Kind kind;
    // Matters in reading only; the writer puts out optional members as well.
    bool required;
    std::uint64_t R::*u = nullptr;
    std::int64_t R::*i = nullptr;
    std::string R::*s = nullptr;
};

// SAX reader of a JSON array of flat records. Unknown members are skipped whatever their value;
// every rule break stops the parse, which fails the whole text.
template <class R, std::size_t N> class RecordReader : public SaxTypes
{
public:
    explicit RecordReader(const Field<R> (&fields)[N])
        : m_fields(fields)
    { }

    std::vector<R> records;
    // Set when the outer array closes. The text [] is therefore a valid list without records,
    // while empty text fails.
    bool done = false;

    // No Kind stands for null or a boolean, so they pass only as the value of an unknown member.
    bool null() { return skipping() || m_depth > 2; }
    bool boolean(bool) { return skipping() || m_depth > 2; }
    bool number_integer(number_integer_t v)
    {
        return scalar([&](const Field<R> &f) {
            if (f.kind != Kind::Signed)
                return false; // a negative id or size
            current().*(f.i) = v;
            return true;
        });
    }
    bool number_unsigned(number_unsigned_t v)
    {
        return scalar([&](const Field<R> &f) {
            if (f.kind == Kind::Unsigned) {
                current().*(f.u) = v;
                return true;
            }
            // A number without a minus sign arrives as unsigned even for a signed field.
            // 9223372036854775807 still fits; one more does not and fails the parse.
            if (f.kind == Kind::Signed && v <= std::uint64_t(INT64_MAX)) {
                current().*(f.i) = std::int64_t(v);
                return true;
            }
            return false;
        });
    }
    // Fractions, exponents and integers beyond 64 bits arrive here, such as 1.0, 1e3 or
    // 18446744073709551616, so none of them can fill a known field.
    bool number_float(number_float_t, const string_t &) { return skipping(); }
    bool string(string_t &v)
    {
        return scalar([&](const Field<R> &f) {
            if (f.kind != Kind::Text)
                return false;
            current().*(f.s) = std::move(v);
            return true;
        });
    }
    bool binary(binary_t &) { return false; }
    bool start_object(std::size_t)
    {
        // A brace directly inside the outer array begins a record. Names seen so far are
        // forgotten, since repeats are judged within one record.
        if (!m_skip_depth && m_depth == 1) {
            records.emplace_back();
            m_seen = 0;
            m_unknown.clear();
        }
        return open(1);
    }
    bool end_object()
    {
        if (close_skipped())
            return true;
        if (m_depth != 2)
            return false;
        // A set bit means the field was filled, as a value of the wrong kind has already stopped
        // the parse. A complete visit has bits 0 to 3 set, so m_seen is 15.
        for (std::size_t k = 0; k < N; ++k)
            if (m_fields[k].required && !(m_seen & (1u << k)))
                return false;
        m_depth = 1;
        return true;
    }
    bool start_array(std::size_t) { return open(0); }
    bool end_array()
    {
        if (close_skipped())
            return true;
        if (m_depth != 1)
            return false;
        m_depth = 0;
        done = true;
        return true;
    }
    bool key(string_t &k)
    {
        // Names inside a skipped value are not checked, not even for repeats.
        if (m_skip_depth)
            return true;
        m_field = -1;
        for (std::size_t n = 0; n < N; ++n) {
            if (m_fields[n].name == k) {
                if (m_seen & (1u << n))
                    return false;
                m_seen |= 1u << n;
                m_field = int(n);
                return true;
            }
        }
        if (std::find(m_unknown.begin(), m_unknown.end(), k) != m_unknown.end())
            return false;
        // Remembered only to refuse the same unknown name a second time in this record.
        m_unknown.push_back(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        return false;
    }

private:
    // True while inside the value of an unknown member, or at an unknown member's scalar.
    bool skipping()
    {
        if (m_skip_depth)
            return true;
        return m_depth == 2 && m_field < 0;
    }
    // A member's scalar value: ignored inside skipped values, else stored by `put` (false when
    // the member's field takes no value of this kind).
    template <class Put> bool scalar(Put put)
    {
        if (skipping())
            return true;
        const auto *f = field();
        return f && put(*f);
    }
    // A container opens one level deeper inside a skipped value, goes from level `from` to the
    // next (the file's array, then a record), or starts skipping an unknown member's value.
    bool open(int from)
    {
        // For an unknown member with the value {"a":[1]} the count goes 1, 2, 1, 0; at 0 the next
        // name belongs to the record again.
        if (m_skip_depth) {
            ++m_skip_depth;
            return true;
        }
        if (m_depth == from) {
            m_depth = from + 1;
            return true;
        }
        return start_skip();
    }
    // True when the container that ends belongs to a skipped value.
    bool close_skipped()
    {
        if (!m_skip_depth)
            return false;
        --m_skip_depth;
        return true;
    }
    bool start_skip()
    {
        // Only the value of an unknown member may be a container.
        if (m_depth == 2 && m_field < 0) {
            m_skip_depth = 1;
            return true;
        }
        return false;
    }
    const Field<R> *field()
    {
        if (m_depth != 2 || m_field < 0)
            return nullptr;
        return &m_fields[m_field];
    }
    // Needs a record in the list: values are stored at depth 2 only, which start_object reaches
    // after adding one.
    R &current() { return records.back(); }

    const Field<R> (&m_fields)[N];
    // 0 outside the array, 1 inside it, 2 inside a record; anything deeper is counted in
    // m_skip_depth.
    int m_depth = 0;
    int m_skip_depth = 0;
    int m_field = -1;
    // Bit n stands for row n of the table, so a table may not have more rows than unsigned has
    // bits.
    unsigned m_seen = 0;
    std::vector<std::string> m_unknown;
};

// A flat JSON object from text to text, no key twice.
class IconReader : public SaxTypes
{
public:
    IconMap icons;
    bool done = false;

    bool null() { return false; }
    bool boolean(bool) { return false; }
    bool number_integer(number_integer_t) { return false; }
    bool number_unsigned(number_unsigned_t) { return false; }
    bool number_float(number_float_t, const string_t &) { return false; }
    bool binary(binary_t &) { return false; }
    bool string(string_t &v)
    {
        if (!m_in || !m_key)
            return false;
        icons[m_last] = std::move(v);
        m_key = false;
        return true;
    }
    bool start_object(std::size_t)
    {
        // Refuses an object inside the object, so an icon's value can only be text.
        if (m_in || done)
            return false;
        m_in = true;
        return true;
    }
    bool end_object()
    {
        m_in = false;
        done = true;
        return true;
    }
    bool start_array(std::size_t) { return false; }
    bool end_array() { return false; }
    bool key(string_t &k)
    {
        if (icons.count(k))
            return false;
        m_last = k;
        // The empty entry made here lets a repeated host be found at once; string() then fills it
        // through m_last.
        icons.emplace(k, std::string());
        m_key = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &)
    {
        return false;
    }

private:
    bool m_in = false;
    bool m_key = false;
    std::string m_last;
};

// Row order is the order of the written members. The pointers come as unsigned, signed, text,
// hence the nullptr before the later ones.
const Field<Visit> k_visit_fields[] = {
    { "id", Kind::Unsigned, true, &Visit::id },
    { "url", Kind::Text, true, nullptr, nullptr, &Visit::url },
    { "title", Kind::Text, true, nullptr, nullptr, &Visit::title },
    { "time", Kind::Signed, true, nullptr, &Visit::time },
};

// The last three rows are optional: a record without them is read with size 0 and an empty page
// and reason.
const Field<Download> k_download_fields[] = {
    { "id", Kind::Unsigned, true, &Download::id },
    { "url", Kind::Text, true, nullptr, nullptr, &Download::url },
    { "path", Kind::Text, true, nullptr, nullptr, &Download::path },
    { "name", Kind::Text, true, nullptr, nullptr, &Download::name },
    { "time", Kind::Signed, true, nullptr, &Download::time },
    { "state", Kind::Text, true, nullptr, nullptr, &Download::state },
    { "size", Kind::Unsigned, false, &Download::size },
    { "page", Kind::Text, false, nullptr, nullptr, &Download::page },
    { "reason", Kind::Text, false, nullptr, nullptr, &Download::reason },
};

// The final `true` makes text after the closing bracket an error. An exception, such as failed
// allocation, counts as a failed parse too.
template <class Reader> bool run_sax(std::string_view text, Reader &reader)
{
    try {
        return sax_json::sax_parse(
                   text.begin(), text.end(), &reader, sax_json::input_format_t::json, true)
            && reader.done;
    } catch (const std::exception &) {
        return false;
    }
}

// The records as one compact array, members in the table's order.
template <class R, std::size_t N>
std::string records_to_json(const std::vector<R> &records, const Field<R> (&fields)[N])
{
    std::string out;
    // 128 bytes a record is only a guess that spares regrowth; the 2 is for the brackets.
    out.reserve(records.size() * 128 + 2);
    out += '[';
    for (std::size_t n = 0; n < records.size(); ++n) {
        if (n)
            out += ',';
        out += '{';
        for (std::size_t k = 0; k < N; ++k) {
            const Field<R> &f = fields[k];
            if (k)
                out += ',';
            if (f.kind == Kind::Unsigned)
                append_member(out, f.name.data(), records[n].*(f.u));
            else if (f.kind == Kind::Signed)
                append_member(out, f.name.data(), records[n].*(f.i));
            else
                append_member(out, f.name.data(), std::string_view(records[n].*(f.s)));
        }
        out += '}';
    }
    out += ']';
    return out;
}

} // namespace

// Plain ASCII is lowered byte by byte, which gives the same result as Qt without the detour
// through UTF-16.
std::string lower_text(std::string_view text)
{
    if (is_ascii(text)) {
        std::string out(text);
        for (char &c : out)
            if (c >= 'A' && c <= 'Z')
                c = char(c + 32);
        return out;
    }
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toLower().toStdString();
}

// Uses the same lowering as the search copies, so the store can compare bytes. "  News " becomes
// "news"; white space alone becomes empty, which query_history takes as no filter.
std::string normalise_query(std::string_view query)
{
    return lower_text(core::trim_white_space(query));
}

namespace {

// The lower-cased copy where it differs from the text, else nothing.
std::string search_key(const std::string &text)
{
    std::string key = lower_text(text);
    return key == text ? std::string() : key;
}

void set_keys(Visit &visit, const std::string &title_key, std::string_view url_key)
{
    std::string keys;
    keys.reserve(title_key.size() + url_key.size());
    keys.append(title_key).append(url_key);
    visit.keys = std::move(keys);
    visit.title_key_size = std::uint32_t(title_key.size());
}

} // namespace

// Keeps the URL's part of `keys` and renews the title's, so it relies on an earlier index_visit
// for the same URL. The old title_key_size marks the cut and has to be read before set_keys
// replaces it.
void index_title(Visit &visit)
{
    const std::string url_key(
        std::string_view(visit.keys)
            .substr(std::min<std::size_t>(visit.title_key_size, visit.keys.size())));
    set_keys(visit, search_key(visit.title), url_key);
}

void index_visit(Visit &visit)
{
    set_keys(visit, search_key(visit.title), search_key(visit.url));
}

std::string visits_to_json(const std::vector<Visit> &visits)
{
    return records_to_json(visits, k_visit_fields);
}

std::string downloads_to_json(const std::vector<Download> &downloads)
{
    return records_to_json(downloads, k_download_fields);
}

// The map is walked in host order, so equal maps give equal text; an empty one gives {}.
std::string icons_to_json(const IconMap &icons)
{
    std::string out;
    out += '{';
    bool first = true;
    for (const auto &[host, data] : icons) {
        if (!first)
            out += ',';
        first = false;
        append_string(out, host);
        out += ':';
        append_string(out, data);
    }
    out += '}';
    return out;
}

std::optional<std::vector<Visit>> parse_visits(std::string_view text)
{
    RecordReader reader(k_visit_fields);
    if (!run_sax(text, reader))
        return std::nullopt;
    for (Visit &v : reader.records)
        index_visit(v);
    // The list grew in steps while parsing and stays in memory afterwards, so its spare capacity
    // is given back.
    reader.records.shrink_to_fit();
    return std::move(reader.records);
}

std::optional<std::vector<Download>> parse_downloads(std::string_view text)
{
    RecordReader reader(k_download_fields);
    if (!run_sax(text, reader))
        return std::nullopt;
    // The explicit move is needed: a member of a local object would otherwise be copied on return.
    return std::move(reader.records);
}

std::optional<IconMap> parse_icons(std::string_view text)
{
    IconReader reader;
    if (!run_sax(text, reader))
        return std::nullopt;
    return std::move(reader.icons);
}

} // namespace velok::history
