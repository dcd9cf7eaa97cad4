/*
 * Wraps a page script so that its value or exception comes back as JSON text, reads that text into
 * a ScriptResult, and hands one such result over through a future.
 */
#include "shell/script_result.h"

#include "core/json.h"

namespace velok::shell {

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
    // The first delivery empties m_sender, so later ones are dropped.
    if (!m_sender)
        return;
    m_sender->addResult(std::move(result));
    m_sender->finish();
    m_sender.reset();
}

std::optional<ScriptResult> take_script_result(const QFuture<ScriptResult> &receiver)
{
    // A slot destroyed before delivery leaves a finished future holding no result, hence both
    // tests.
    if (!receiver.isFinished() || receiver.resultCount() == 0)
        return std::nullopt;
    return receiver.result();
}

QString wrap_script_for_result(const QString &script)
{
    // Dumping as JSON quotes and escapes the script for eval: a"b becomes "a\"b".
    const json source = script.toStdString();
    return QStringLiteral("(() => { try { const v = eval(") + QString::fromStdString(source.dump())
        + QStringLiteral("); return JSON.stringify({ ok: true, value: v === undefined ? null : v "
                         "}); } catch (e) { return JSON.stringify({ ok: false, error: String(e && "
                         "e.message || e) }); } })()");
}

ScriptResult read_wrapped_result(const QString &text)
{
    const std::string raw = text.toStdString();
    // Without exceptions, malformed text parses to a discarded value, which fails the object test
    // below.
    const json doc = json::parse(raw, nullptr, false);
    if (!doc.is_object() || !doc.contains("ok") || !doc["ok"].is_boolean())
        return { false, QStringLiteral("the page gave back no readable result") };
    if (doc["ok"].get<bool>()) {
        const json value = doc.contains("value") ? doc["value"] : json();
        // The value stays JSON text, so a string keeps its quotes.
        return { true, QString::fromStdString(value.dump()) };
    }
    const json error = doc.contains("error") ? doc["error"] : json();
    return { false,
        QString::fromStdString(error.is_string() ? error.get<std::string>() : error.dump()) };
}

} // namespace velok::shell
