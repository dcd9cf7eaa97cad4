#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"

class QWebEngineLoadingInfo;

namespace velok::host {

class Handoff;
class WebView;

// The one-shot reply path of a call: the first outcome is sent, later ones are ignored, and a
// call dropped without an outcome is answered with a failure. Callable from any thread.
class Reply
{
public:
    Reply() = default;
    explicit Reply(std::function<void(core::Result<json>)> sink);
    void operator()(core::Result<json> outcome) const;
    bool replied() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// One command call that passed the access check.
struct Call
{
    std::string cmd;
    json payload; // the argument object, or binary for a raw body
    QString label; // the calling web view
    QString url; // its main frame's URL when the call arrived
    QString window_label;
    QString document; // the calling document's token (channels answer only to it)
    Reply reply;
};

// The program's invoke handler; false when it has no such command (the host then answers
// "Command X not found"). Runs on the main thread.
using CommandHandler = std::function<bool(Call &call)>;
void set_command_handler(CommandHandler handler);

// Pushes an event to the web view `label` (every web view when empty) if its page listens for
// it. Any thread; dropped when the web view is gone or the name is not a valid event name.
void deliver_event(const QString &label, std::string_view event, const json &payload);
// Sends one message over a channel that the document `document` of web view `label` made.
// Any thread; fails when that web view is gone.
core::Result<void> deliver_channel(
    const QString &label, const QString &document, std::uint64_t channel, const json &message);

// Letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);

// The page-side interface injected into every web view's bridge world: invoke, Channel,
// events and the window controls.
QString bridge_script(const QString &key);

// The bridge of one web view, published over its web channel. Pages see exactly one method
// and one signal: requests {id, cmd, args} as JSON text in, replies and events out. The last
// message that a call makes itself (its own reply, when the command answers at once) is the
// call's return value instead of a signal, so that call costs the page one message, not two.
class Bridge : public QObject
{
    Q_OBJECT
public:
    explicit Bridge(WebView *view);
    ~Bridge() override;

    // Returns the last message made during the call, or the empty text.
    Q_INVOKABLE QString invoke(const QString &request);

Q_SIGNALS:
    void message(const QString &text);

public:
    // Not published: the web channel exposes only invokables, slots, signals and properties.
    // An event, to the current document if it listens for it.
    void send_event(const std::string &event, const json &msg);
    // A reply or channel message, to the document `document` only while it is the current one.
    void send_to_document(const std::string &document, const json &msg);
    WebView *view() const { return m_view.data(); }
    const QString &key() const { return m_key; }
    // The token of the document that called last, if it is still the view's document.
    const std::string &document() const { return m_document; }

protected:
    bool event(QEvent *e) override;

private:
    using Listeners = std::unordered_map<std::string, int>;

    void handle(const QString &request);
    void run_host_command(const std::string &cmd, const json &args, const Reply &reply);
    // The access check of `command` for the page at `page_url` in the window `window_label`.
    bool may_call(const std::string &command, const QString &window_label, const QUrl &page_url);
    Reply make_reply(std::uint64_t id, const std::string &document, const Handoff &handoff);
    void emit_message(const json &msg);
    // A new document of the view starts with nothing of the last one: no listeners, and no
    // replies or channel messages meant for it. While a navigation may still be refused or
    // come to nothing, the last document's share is held back and given back if it stays.
    void on_loading(const QWebEngineLoadingInfo &info);
    void adopt_document(const std::string &document);
    static bool has(const Listeners &listeners, const std::string &event);

    QPointer<WebView> m_view;
    QString m_label;
    QString m_key;
    std::string m_document;
    Listeners m_listeners;
    bool m_leaving = false;
    QUrl m_leaving_url;
    Listeners m_leaving_listeners;
    std::vector<json> m_held;
    // The access check's answers for the page at one address in one window, kept while the
    // authority stays as it was: a page calls the same few commands again and again.
    QUrl m_access_url;
    QString m_access_window;
    std::uint64_t m_access_generation = 0;
    std::unordered_map<std::string, bool> m_access;
    // The event loop level of the newest call running (a nested loop may start another; -1 with
    // none) and the newest message it made, which that call answers with. What a loop started
    // inside a call delivers is sent at once.
    int m_call_level = -1;
    std::optional<QString> m_answer;
};

// Publishes a bridge for the view and injects the page-side interface.
void attach_bridge(WebView *view);

} // namespace velok::host
