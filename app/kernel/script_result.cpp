#include "kernel/script_result.h"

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

} // namespace

core::Result<json> parse_script_result(const QString &text)
{
    const std::string bytes = text.toStdString();
    json value = json::parse(bytes, nullptr, false);
    if (value.is_discarded())
        return core::fail("Bad script result: " + first_chars(text, 200).toStdString());
    if (value.is_null())
        return core::fail("Страница ещё не готова (скрипт не вернул результат)");
    if (!value.is_string())
        return value;
    try {
        return json::parse(value.get_ref<const std::string &>());
    } catch (const json::parse_error &e) {
        return core::fail(e.what());
    }
}

} // namespace velok::kernel
