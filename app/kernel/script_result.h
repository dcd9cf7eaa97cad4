#pragma once

#include <QFuture>
#include <QPromise>
#include <QString>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace velok::kernel {

// What an evaluated script gave back: its result as JSON text, or the text of its error. A
// failed script arrives as a failure, never as a value.
struct ScriptResult
{
    bool ok = false;
    QString text;
};

// The sending end of a one-shot channel for one script evaluation. The host's result callback
// owns it (shared, as the callback may be copied); only the first delivery reaches the waiting
// side. Destroyed without a delivery, it closes the channel, so the waiting side learns at once
// that no result will come instead of waiting for its time limit.
class ScriptResultSlot
{
public:
    ScriptResultSlot();
    ~ScriptResultSlot();
    ScriptResultSlot(const ScriptResultSlot &) = delete;
    ScriptResultSlot &operator=(const ScriptResultSlot &) = delete;

    // The receiving end: finishes with one result, or with none when the channel was closed.
    QFuture<ScriptResult> receiver() const { return m_future; }

    // Hands the result to the waiting side on the first call; later calls discard theirs.
    void deliver(ScriptResult result);

private:
    std::mutex m_mutex;
    std::optional<QPromise<ScriptResult>> m_sender;
    QFuture<ScriptResult> m_future;
};

// The host's result callback: forwards to the slot.
inline void deliver_script_result(ScriptResultSlot &slot, ScriptResult result)
{
    slot.deliver(std::move(result));
}

// The receiving end's outcome: the result, or none when the slot was destroyed unrun.
std::optional<ScriptResult> take_script_result(const QFuture<ScriptResult> &receiver);

// A JSON text with each escaped half of a surrogate pair that has no partner ("\ud800" alone)
// written as "\ufffd"; everything else as it was.
std::string mend_lone_surrogates(std::string_view text);

// Reads the JSON text of a page script's completion value. A string is read once more as JSON,
// because page scripts answer with the JSON text of their result.
core::Result<json> parse_script_result(const QString &text);

} // namespace velok::kernel
