#pragma once

#include <QString>
#include <QStringList>
#include <QWebSocket>

#include <map>
#include <optional>
#include <vector>

#include "core/json.h"

namespace velok::test {

// Drives one page of a running program over the engine's remote debugging protocol: it
// evaluates scripts in the page, as a user's clicks and keys would reach it.
class PageDriver
{
public:
    // Waits until the program lists a page whose URL contains `url_part`, then connects. Pages
    // that the drivers in `others` are connected to are passed over (two windows show one page).
    bool connect(int port, const QString &url_part, int timeout_ms = 30000,
        const std::vector<const PageDriver *> &others = {});
    // The same, then waits until the page's document is the one at that address and has
    // loaded: the program lists a tab's new address while its old document still answers.
    bool connect_loaded(int port, const QString &url_part, int timeout_ms = 30000);
    // Connects to the engine itself rather than to a page (the protocol's browser target), and
    // keeps its events: a driver of the targets it attaches to in one session each.
    bool connect_browser(int port, int timeout_ms = 30000);
    // The events of `method` that have come since the connection, in their order (a browser
    // driver's alone).
    std::vector<json> events(const std::string &method) const;
    // The value of an expression (promises are awaited); none when it threw or timed out.
    std::optional<json> eval(const QString &expression, int timeout_ms = 10000);
    // The same in the page's isolated world, where the bridge of a tab page lives.
    std::optional<json> eval_isolated(const QString &expression, int timeout_ms = 10000);
    // From the UI page: shows `url` in the active tab.
    bool open_in_active_tab(const QString &url);
    // Evaluates `expression` until it gives true.
    bool wait_for(const QString &expression, int timeout_ms = 10000);
    // One method of the protocol; its result, or none when it failed or timed out.
    // Sends one method without waiting for its answer (a target held at its start answers some
    // only once it runs); its message number.
    int send(const std::string &method, const json &params, const std::string &session = {});
    // With `session`, one method of an attached target's session (a browser driver's).
    std::optional<json> call(const std::string &method, const json &params, int timeout_ms = 10000,
        const std::string &session = {});
    // A click of the left mouse button at a point of the page's viewport, as the user's own
    // (the protocol's input events count as the user's, unlike events a script makes). The
    // release is answered once the page's click handlers have run: `timeout_ms` bounds each.
    bool click(double x, double y, int timeout_ms = 10000);
    // A click at the centre of the element `selector` finds (scrolled into view first), inside
    // the frame `frame` finds when one is named; false when there is no such visible element.
    bool click_on(const QString &selector, const QString &frame = {});
    // Waits until the page has drawn two more frames, or `limit_ms` has passed.
    bool frames_drawn(int limit_ms = 1000);
    // Waits until the engine takes the page's input (see input_taken_script), or `limit_ms` has
    // passed.
    bool input_taken(int limit_ms = 10000);
    // Text typed into the focused field, as from the keyboard.
    bool type_text(const QString &text);
    // One key pressed and let go, as from the keyboard: its `key` and `code` names and its
    // Windows virtual key code (Enter: "Enter", "Enter", 13).
    bool press_key(const QString &key, const QString &code, int virtual_key);
    // Ctrl+A in the focused field: its whole text selected.
    bool select_all();
    // The Enter key, as from the keyboard.
    bool press_enter();
    // Files chosen for the file input `selector` finds, as the file dialog would choose them.
    bool set_files(const QString &selector, const QStringList &paths);
    // The page as the user sees it, written as a PNG to `path`.
    bool screenshot(const QString &path);
    // The addresses of the scripts the page's document has parsed, its modules among them, as
    // the engine's debugger lists them when it is switched on; none when it did not answer.
    std::optional<std::vector<std::string>> parsed_scripts();
    // The last exception text or failure, for messages.
    const std::string &last_error() const { return m_error; }

private:
    // Connects to the debugger address of a page or of the engine.
    bool open(const QString &address);
    QWebSocket m_socket;
    QString m_address;
    int m_next_id = 0;
    std::map<int, json> m_replies;
    // Execution contexts of the page's present document, once the runtime domain is on.
    std::vector<json> m_contexts;
    bool m_runtime_on = false;
    // The scripts the debugger has reported since `parsed_scripts` switched it on.
    std::vector<std::string> m_scripts;
    // A browser driver's events, kept as they come.
    bool m_keep_events = false;
    std::vector<json> m_events;
    std::string m_error;
};

} // namespace velok::test
