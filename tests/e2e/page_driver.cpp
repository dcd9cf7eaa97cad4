/*
 * Finds a debugging target over HTTP on the local port, opens a web socket to it and drives it by
 * numbered JSON messages. One socket handler sorts what comes in: answers go into a map by message
 * number, while reports about script contexts and parsed scripts go into lists. A request takes a
 * new number, sends its message and waits until the map holds that number, so the page actions
 * built on it read like plain synchronous calls. One of the connect methods has to succeed before
 * a request can be answered. Failures come back as false or an empty optional, with the reason
 * usually left in m_error.
 */
#include "e2e/page_driver.h"

#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>
#include <QTimer>

#include "support/page_frames.h"
#include "support/temp_folder.h"

namespace velok::test {

namespace {

// What the engine's debugging server answers at `path`; null when it does not answer.
json debugger_json(int port, const QString &path)
{
    QNetworkAccessManager net;
    QNetworkReply *reply = net.get(
        QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path))));
    // The request is asynchronous, so a local event loop runs until the reply finishes or 3
    // seconds pass. Since callers poll this function, a server that is not up yet costs one try
    // and not the whole wait.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    loop.exec();
    // Deletion is deferred to the event loop, so the reply can still be read below.
    reply->deleteLater();
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError)
        return nullptr;
    // With exceptions switched off, malformed text gives a discarded value, which is neither an
    // array nor an object; the callers' type checks treat it like no answer.
    return json::parse(reply->readAll().toStdString(), nullptr, false);
}

// The debugger address of the first page whose URL contains `url_part`, other than `taken`.
std::optional<QString> page_socket_url(int port, const QString &url_part, const QStringList &taken)
{
    const json list = debugger_json(port, QStringLiteral("/json"));
    if (!list.is_array())
        return std::nullopt;
    for (const json &page : list) {
        const QString url = QString::fromStdString(page.value("url", std::string()));
        if (page.value("type", std::string()) != "page" || !url.contains(url_part)
            || !page.contains("webSocketDebuggerUrl"))
            continue;
        const QString address
            = QString::fromStdString(page["webSocketDebuggerUrl"].get<std::string>());
        // The socket address tells pages apart where the URL cannot: with two windows on one URL,
        // the first driver's address is in the list and the second page is returned.
        if (!taken.contains(address))
            return address;
    }
    return std::nullopt;
}

} // namespace

bool PageDriver::connect(int port, const QString &url_part, int timeout_ms,
    const std::vector<const PageDriver *> &others)
{
    QStringList taken;
    for (const PageDriver *other : others)
        taken.push_back(other->m_address);
    std::optional<QString> address;
    // The result of the wait is not needed, because `address` stays empty unless the last look
    // found a page.
    wait_until(
        [&] {
            address = page_socket_url(port, url_part, taken);
            return address.has_value();
        },
        timeout_ms);
    if (!address) {
        m_error = "no page with " + url_part.toStdString();
        return false;
    }
    return open(*address);
}

bool PageDriver::open(const QString &address)
{
    // The handler is attached before the socket opens, so no early message is missed. A message
    // first updates the context and script lists if it is one of those events; then it is filed as
    // an answer if it has an integer id, or else kept or dropped as an event.
    QObject::connect(
        &m_socket, &QWebSocket::textMessageReceived, &m_socket, [this](const QString &text) {
            // Text that does not parse gives a non-object, so `method` stays empty and the message
            // is dropped at the id check.
            json message = json::parse(text.toStdString(), nullptr, false);
            const std::string method
                = message.is_object() ? message.value("method", "") : std::string();
            if (method == "Runtime.executionContextCreated")
                m_contexts.push_back(message["params"]["context"]);
            // A new document clears the old one's worlds; their ids come again in the next
            // page's renderer.
            if (method == "Runtime.executionContextsCleared")
                m_contexts.clear();
            if (method == "Debugger.scriptParsed")
                m_scripts.push_back(message["params"].value("url", std::string()));
            // One context can go while the document stays, so just the entry with that id is taken
            // out.
            if (method == "Runtime.executionContextDestroyed") {
                const json id = message["params"].value("executionContextId", json());
                std::erase_if(
                    m_contexts, [&](const json &c) { return c.value("id", json()) == id; });
            }
            if (!message.is_object() || !message.contains("id")
                || !message["id"].is_number_integer()) {
                // A page driver drops its events here, once the lists above have taken what they
                // need; a browser driver keeps the whole message, including any session id that
                // tells its targets apart.
                if (m_keep_events && !method.empty())
                    m_events.push_back(std::move(message));
                return; // events of the page
            }
            // The number is read before the move, which leaves `message` without its content.
            const int id = message["id"].get<int>();
            m_replies[id] = std::move(message);
        });
    // Remembered so that another driver's `connect` can pass this target over.
    m_address = address;
    m_socket.open(QUrl(address));
    return wait_until([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
}

bool PageDriver::connect_browser(int port, int timeout_ms)
{
    std::optional<QString> address;
    wait_until(
        [&] {
            const json version = debugger_json(port, QStringLiteral("/json/version"));
            if (version.is_object() && version.contains("webSocketDebuggerUrl"))
                address
                    = QString::fromStdString(version["webSocketDebuggerUrl"].get<std::string>());
            return address.has_value();
        },
        timeout_ms);
    if (!address) {
        m_error = "the engine names no browser target";
        return false;
    }
    // Set before the socket opens, so that the first events are kept too.
    m_keep_events = true;
    return open(*address);
}

std::vector<json> PageDriver::events(const std::string &method) const
{
    std::vector<json> out;
    for (const json &e : m_events)
        if (e.value("method", std::string()) == method)
            out.push_back(e);
    return out;
}

bool PageDriver::connect_loaded(int port, const QString &url_part, int timeout_ms)
{
    if (!connect(port, url_part, timeout_ms))
        return false;
    // The URL is dumped as JSON to become a quoted and escaped script literal. The timeout applies
    // to each of the two stages: with 30000, finding the page and loading it may take about 60
    // seconds together.
    return wait_for(
        QStringLiteral("location.href.includes(%1) && document.readyState === 'complete'")
            .arg(QString::fromStdString(json(url_part.toStdString()).dump())),
        timeout_ms);
}

int PageDriver::send(const std::string &method, const json &params, const std::string &session)
{
    // Numbers start at 1 and are not reused by this driver, whatever the session, so one map can
    // hold the answers of all its sessions.
    const int id = ++m_next_id;
    json message { { "id", id }, { "method", method }, { "params", params } };
    if (!session.empty())
        message["sessionId"] = session;
    m_socket.sendTextMessage(QString::fromStdString(message.dump()));
    return id;
}

std::optional<json> PageDriver::call(
    const std::string &method, const json &params, int timeout_ms, const std::string &session)
{
    const int id = send(method, params, session);
    // An answer that comes after the timeout is filed under its own old number, so a later call
    // cannot mistake it for its own.
    if (!wait_until([&] { return m_replies.count(id) > 0; }, timeout_ms)) {
        m_error = "no answer to " + method;
        return std::nullopt;
    }
    // Taken out of the map, so that answers already used do not pile up.
    json reply = std::move(m_replies[id]);
    m_replies.erase(id);
    if (reply.contains("error") || !reply.contains("result")) {
        m_error = reply.dump();
        return std::nullopt;
    }
    return reply["result"];
}

std::optional<json> PageDriver::eval(const QString &expression, int timeout_ms)
{
    const std::optional<json> result = call("Runtime.evaluate",
        { { "expression", expression.toStdString() }, { "awaitPromise", true },
            { "returnByValue", true } },
        timeout_ms);
    if (!result) {
        m_error += " (" + expression.toStdString() + ")";
        return std::nullopt;
    }
    // A script that throws still gets a successful protocol answer; the exception is reported
    // inside the result and has to be looked for here.
    if (result->contains("exceptionDetails") || !result->contains("result")) {
        m_error = result->dump();
        return std::nullopt;
    }
    const json &value = (*result)["result"];
    // An expression that gives `undefined` has no "value" field and becomes a JSON null, so a
    // filled optional means that the script ran, not that it gave something.
    return value.contains("value") ? value["value"] : json();
}

std::optional<std::vector<std::string>> PageDriver::parsed_scripts()
{
    // Enabling the debugger reports the scripts afresh; without the clearing, a second call would
    // list the earlier ones again.
    m_scripts.clear();
    // The debugger reports every script it already holds before it answers.
    const bool on = call("Debugger.enable", json::object()).has_value();
    // Sent even when enabling failed, and it leaves the debugger off, so that the next call can
    // switch it on anew and get the full list.
    const bool off = call("Debugger.disable", json::object()).has_value();
    if (!on || !off)
        return std::nullopt;
    return m_scripts;
}

std::optional<json> PageDriver::eval_isolated(const QString &expression, int timeout_ms)
{
    // Enabling the runtime domain makes the engine report the contexts that exist already; from
    // then on the socket handler keeps `m_contexts` current, so once per driver is enough.
    if (!m_runtime_on) {
        if (!call("Runtime.enable", json::object()))
            return std::nullopt;
        m_runtime_on = true;
    }
    // The page has more than one isolated world (its questions have one of their own): the
    // bridge's is the one that holds its interface.
    std::optional<int> context;
    // The look is repeated because the bridge's world may appear a little after the document.
    // `timeout_ms` bounds each evaluation here, while the wait as a whole has its default limit.
    wait_until([&] {
        // A copy: the calls below take in the protocol's messages, which change the list.
        const std::vector<json> contexts = m_contexts;
        // Newest first, so that a world made later is tried before older ones.
        for (auto it = contexts.rbegin(); it != contexts.rend() && !context; ++it) {
            const json aux = it->value("auxData", json::object());
            // A context that does not say whether it is the default one counts as default and is
            // skipped: `isDefault` false with type "isolated" passes, the page's own world does
            // not.
            if (aux.value("isDefault", true) != false || aux.value("type", "") != "isolated")
                continue;
            const int id = (*it)["id"].get<int>();
            // A world that vanished after the copy was made answers with an error, which merely
            // moves the search to the next one.
            const std::optional<json> bridge = call("Runtime.evaluate",
                { { "expression", "typeof __VELOK__ !== 'undefined'" }, { "returnByValue", true },
                    { "contextId", id } },
                timeout_ms);
            if (bridge && bridge->contains("result")
                && (*bridge)["result"].value("value", json(false)) == json(true))
                context = id;
        }
        return context.has_value();
    });
    if (!context) {
        m_error = "no isolated world";
        return std::nullopt;
    }
    const std::optional<json> result = call("Runtime.evaluate",
        { { "expression", expression.toStdString() }, { "awaitPromise", true },
            { "returnByValue", true }, { "contextId", *context } },
        timeout_ms);
    if (!result || result->contains("exceptionDetails") || !result->contains("result")) {
        // Without a result, `call` has already stored the reason, which is left as it is.
        if (result)
            m_error = result->dump();
        return std::nullopt;
    }
    const json &value = (*result)["result"];
    return value.contains("value") ? value["value"] : json();
}

bool PageDriver::click(double x, double y, int timeout_ms)
{
    // `buttons` is the set of buttons held after the event: 1 while the left one is down, 0 once
    // it is released.
    for (const char *type : { "mousePressed", "mouseReleased" }) {
        if (!call("Input.dispatchMouseEvent",
                { { "type", type }, { "x", x }, { "y", y }, { "button", "left" },
                    { "buttons", std::string(type) == "mousePressed" ? 1 : 0 },
                    { "clickCount", 1 } },
                timeout_ms))
            return false;
    }
    return true;
}

bool PageDriver::click_on(const QString &selector, const QString &frame)
{
    // Gives the element's centre in the top page's viewport, or null when it is missing or has no
    // size. Rectangles are read after scrolling, since scrolling moves them. In a frame, the
    // frame's offset and border are added: a frame at left 100 with a border of 2 and an element
    // at 30, 40 wide, give x = 100 + 2 + 30 + 20 = 152. Both texts go in with a single `arg` call,
    // so a "%2" within a selector is not replaced in turn.
    const QString where
        = QStringLiteral(R"JS((() => {
  const f = %2 ? document.querySelector(%2) : null;
  const d = f ? f.contentDocument : document;
  const e = d && d.querySelector(%1);
  if (!e) return null;
  e.scrollIntoView({ block: 'center', inline: 'center' });
  const r = e.getBoundingClientRect();
  if (!r.width || !r.height) return null;
  const o = f ? f.getBoundingClientRect() : { left: 0, top: 0 };
  const b = f ? [f.clientLeft, f.clientTop] : [0, 0];
  return [o.left + b[0] + r.left + r.width / 2, o.top + b[1] + r.top + r.height / 2];
})())JS")
              .arg(QString::fromStdString(json(selector.toStdString()).dump()),
                  frame.isEmpty() ? QStringLiteral("null")
                                  : QString::fromStdString(json(frame.toStdString()).dump()));
    // A page that has just loaded on a busy machine may not take input yet (one that paints
    // nothing contentful takes it a moment later, unwaited for, as before).
    input_taken();
    const std::optional<json> at = eval(where);
    // A null place fails the array check, so a hidden element and a failed script both end here.
    if (!at || !at->is_array() || at->size() != 2) {
        m_error = "no visible " + selector.toStdString();
        return false;
    }
    return click((*at)[0].get<double>(), (*at)[1].get<double>());
}

bool PageDriver::frames_drawn(int limit_ms)
{
    // Whichever comes first, the frames or the timer, settles the promise, and both give true:
    // success means that the page answered, not that it drew. The protocol wait is 10 seconds
    // longer than the page's own timer (1000 gives 11000), so the timer gets its chance first.
    return eval(QStringLiteral("new Promise((r) => { %1; setTimeout(r, %2, true); })")
                    .arg(after_frames_script(2, QStringLiteral("r(true)")))
                    .arg(limit_ms),
        limit_ms + 10000)
        .has_value();
}

bool PageDriver::input_taken(int limit_ms)
{
    return wait_for(input_taken_script(), limit_ms);
}

bool PageDriver::type_text(const QString &text)
{
    // The text goes in as one insertion, not key by key.
    return call("Input.insertText", { { "text", text.toStdString() } }).has_value();
}

bool PageDriver::press_key(const QString &key, const QString &code, int virtual_key)
{
    for (const char *type : { "keyDown", "keyUp" }) {
        json event { { "type", type }, { "key", key.toStdString() }, { "code", code.toStdString() },
            { "windowsVirtualKeyCode", virtual_key } };
        // Enter types a line break in a text field unless the page takes the key.
        if (std::string(type) == "keyDown" && key == QLatin1String("Enter"))
            event["text"] = "\r";
        // Each event is answered before the next is sent, so the release cannot overtake the
        // press.
        if (!call("Input.dispatchKeyEvent", event))
            return false;
    }
    return true;
}

bool PageDriver::select_all()
{
    for (const char *type : { "keyDown", "keyUp" }) {
        json key { { "type", type }, { "key", "a" }, { "code", "KeyA" },
            { "windowsVirtualKeyCode", 65 }, { "modifiers", 2 } };
        // The key event carries the editing command itself; it goes with the press alone, so the
        // selection is made once.
        if (std::string(type) == "keyDown")
            key["commands"] = json::array({ "selectAll" });
        if (!call("Input.dispatchKeyEvent", key))
            return false;
    }
    return true;
}

bool PageDriver::press_enter()
{
    for (const char *type : { "keyDown", "keyUp" }) {
        json key { { "type", type }, { "key", "Enter" }, { "code", "Enter" },
            { "windowsVirtualKeyCode", 13 } };
        // The text goes with the press alone, so one Enter gives one line break.
        if (std::string(type) == "keyDown")
            key["text"] = "\r";
        if (!call("Input.dispatchKeyEvent", key))
            return false;
    }
    return true;
}

bool PageDriver::set_files(const QString &selector, const QStringList &paths)
{
    // Evaluated without `returnByValue`, unlike `eval`, because the element is needed as a remote
    // object: its `objectId` names the file input in the next call. When nothing matches, the
    // result is null and has no such id.
    const std::optional<json> found = call("Runtime.evaluate",
        { { "expression",
            "document.querySelector(" + json(selector.toStdString()).dump() + ")" } });
    if (!found || !found->contains("result") || !(*found)["result"].contains("objectId")) {
        m_error = "no element " + selector.toStdString();
        return false;
    }
    json files = json::array();
    for (const QString &p : paths)
        files.push_back(p.toStdString());
    return call("DOM.setFileInputFiles",
        { { "files", files }, { "objectId", (*found)["result"]["objectId"] } })
        .has_value();
}

bool PageDriver::screenshot(const QString &path)
{
    const std::optional<json> shot = call("Page.captureScreenshot", { { "format", "png" } }, 20000);
    if (!shot || !shot->contains("data"))
        return false;
    // Opened only after the picture has come, so a failed capture leaves an existing file
    // untouched. At least one byte has to be written for success.
    QFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.write(QByteArray::fromBase64(
               QByteArray::fromStdString((*shot)["data"].get<std::string>())))
        > 0;
}

bool PageDriver::open_in_active_tab(const QString &url)
{
    // The script returns true only after both bridge calls are done; if one rejects, `eval` gives
    // no value, which does not equal true.
    return eval(QStringLiteral(R"JS((async () => {
  const list = await __VELOK__.invoke('tab_list');
  await __VELOK__.invoke('tab_navigate', { id: list.activeId, url: %1 });
  return true;
})())JS")
                    .arg(QString::fromStdString(json(url.toStdString()).dump())))
        == json(true);
}

bool PageDriver::wait_for(const QString &expression, int timeout_ms)
{
    return wait_until(
        [&] {
            // Each try has 3 seconds of its own, so one evaluation lost to a page change does not
            // use up the whole wait. An exception or a missing answer counts as "not yet", and
            // only a real `true` ends the wait: 1 or a filled string does not.
            std::optional<json> v = eval(expression, 3000);
            return v && *v == json(true);
        },
        timeout_ms);
}

} // namespace velok::test
