#include "kernel/script_result.h"

#include "core/text.h"

namespace velok::kernel {

ScriptResultSlot::ScriptResultSlot()
{
    m_sender.emplace();
    m_future = m_sender->future();
    m_sender->start();
}

ScriptResultSlot::~ScriptResultSlot()
{
    std::lock_guard g(m_mutex);
    if (m_sender)
        m_sender->finish(); // finished without a result: the channel is closed
}

void ScriptResultSlot::deliver(ScriptResult result)
{
    std::lock_guard g(m_mutex);
    if (!m_sender)
        return;
    m_sender->addResult(std::move(result));
    m_sender->finish();
    m_sender.reset();
}

std::optional<ScriptResult> take_script_result(const QFuture<ScriptResult> &receiver)
{
    if (!receiver.isFinished() || receiver.resultCount() == 0)
        return std::nullopt;
    return receiver.result();
}

namespace {

// The first `n` characters (code points, never half a surrogate pair).
QString first_chars(const QString &text, qsizetype n)
{
    qsizetype units = 0;
    for (qsizetype count = 0; count < n && units < text.size(); ++count)
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size()
                     && text.at(units + 1).isLowSurrogate())
            ? 2
            : 1;
    return text.left(units);
}

// The code unit of a "\uXXXX" escape at `at`, or -1 when there is none.
int escaped_unit(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int d = core::hex_digit_value(text[i]);
        if (d < 0)
            return -1;
        unit = unit * 16 + d;
    }
    return unit;
}

} // namespace

std::string mend_lone_surrogates(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        const int unit = escaped_unit(text, i);
        if (unit < 0) {
            // Any other escape, taken whole, so that "\\u" is never read as the start of one.
            out.append(text.substr(i, 2));
            i += 2;
            continue;
        }
        const bool high = unit >= 0xd800 && unit <= 0xdbff;
        const bool low = unit >= 0xdc00 && unit <= 0xdfff;
        const int next = high ? escaped_unit(text, i + 6) : -1;
        if (high && next >= 0xdc00 && next <= 0xdfff) {
            out.append(text.substr(i, 12));
            i += 12;
        } else if (high || low) {
            out += "\\ufffd";
            i += 6;
        } else {
            out.append(text.substr(i, 6));
            i += 6;
        }
    }
    return out;
}

core::Result<json> parse_script_result(const QString &text)
{
    // A page's text may hold half of a surrogate pair, which its JSON carries as an escape that
    // the reader refuses: it becomes U+FFFD, and the rest of the result stands.
    const std::string bytes = mend_lone_surrogates(text.toStdString());
    json value = json::parse(bytes, nullptr, false);
    if (value.is_discarded())
        return core::fail("Bad script result: " + first_chars(text, 200).toStdString());
    if (value.is_null())
        return core::fail("Страница ещё не готова (скрипт не вернул результат)");
    if (!value.is_string())
        return value;
    try {
        return json::parse(mend_lone_surrogates(value.get_ref<const std::string &>()));
    } catch (const json::parse_error &e) {
        return core::fail(e.what());
    }
}

} // namespace velok::kernel
