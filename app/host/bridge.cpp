#include "host/bridge.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWindow>

#include <mutex>
#include <set>

#include "context/authority.h"
#include "core/json_fast.h"
#include "host/access.h"
#include "host/log.h"
#include "host/runtime.h"
#include "host/scheme.h"
#include "host/webview.h"
#include "host/window.h"

// The page interface is a resource of this static library; without a reference the linker
// would drop it.
static void init_host_resources()
{
    Q_INIT_RESOURCE(host);
}

namespace velok::host {

struct Reply::State
{
    std::function<void(core::Result<json>)> sink;
    std::atomic<bool> done { false };
    ~State()
    {
        if (!done.load() && sink)
            sink(core::fail("the command ended without a reply"));
    }
};

Reply::Reply(std::function<void(core::Result<json>)> sink)
    : m_state(std::make_shared<State>())
{
    m_state->sink = std::move(sink);
}

void Reply::operator()(core::Result<json> outcome) const
{
    if (!m_state || m_state->done.exchange(true))
        return;
    if (m_state->sink)
        m_state->sink(std::move(outcome));
}

bool Reply::replied() const
{
    return m_state && m_state->done.load();
}

namespace {

CommandHandler g_handler;

// Main thread only.
QHash<QString, QPointer<Bridge>> &bridges()
{
    static QHash<QString, QPointer<Bridge>> b;
    return b;
}

// Labels with a live bridge, for senders on other threads.
std::mutex g_live_mutex;
std::set<QString> g_live;

QString to_qstring(const json &msg)
{
    return QString::fromStdString(msg.dump(-1, ' ', false, json::error_handler_t::replace));
}

QString read_resource(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Origin of a URL as the page itself would report it.
QString origin_of(const QUrl &url)
{
    return url
        .adjusted(
            QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString();
}

void deliver_event_here(const QString &label, const std::string &event, const json &payload)
{
    const json msg = { { "event", event }, { "payload", payload } };
    auto send_to = [&](Bridge *b) {
        if (b)
            b->send_event(event, msg);
    };
    if (label.isEmpty()) {
        const auto all = bridges().values();
        for (const QPointer<Bridge> &b : all)
            send_to(b.data());
    } else {
        send_to(bridges().value(label).data());
    }
}

} // namespace

void set_command_handler(CommandHandler handler)
{
    g_handler = std::move(handler);
}

bool is_valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

void deliver_event(const QString &label, std::string_view event, const json &payload)
{
    if (!is_valid_event_name(event)) {
        qCDebug(lcHost) << "event with an invalid name dropped";
        return;
    }
    if (is_main_thread()) {
        deliver_event_here(label, std::string(event), payload);
        return;
    }
    post_to_main(
        [label, e = std::string(event), payload] { deliver_event_here(label, e, payload); });
}

core::Result<void> deliver_channel(
    const QString &label, const QString &document, std::uint64_t channel, const json &message)
{
    {
        std::lock_guard g(g_live_mutex);
        if (!g_live.count(label))
            return core::fail("the web view " + label.toStdString() + " is gone");
    }
    json msg
        = { { "doc", document.toStdString() }, { "channel", channel }, { "message", message } };
    auto send = [label, doc = document.toStdString(), msg = std::move(msg)] {
        if (Bridge *b = bridges().value(label).data())
            b->send_to_document(doc, msg);
    };
    if (is_main_thread())
        send();
    else
        post_to_main(std::move(send));
    return {};
}

QString bridge_script(const QString &key)
{
    static const bool loaded = (init_host_resources(), true);
    Q_UNUSED(loaded)
    static const QString channel_js
        = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    static const QString host_js = read_resource(QStringLiteral(":/velok/host/bridge_host.js"));
    QString body = host_js;
    body.replace(QStringLiteral("__VELOK_BRIDGE_KEY__"), key);
    return QStringLiteral("(function () {\n") + channel_js + QStringLiteral("\n") + body
        + QStringLiteral("\n})();\n");
}

Bridge::Bridge(WebView *view)
    : QObject(view)
    , m_view(view)
    , m_label(view->label())
{
    quint64 bits[2]
        = { QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64() };
    m_key = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bits), 16).toHex());
    bridges().insert(m_label, this);
    // Same-document navigations (fragments, history entries a page pushes) keep their
    // document and do not come through here.
    connect(view->page(), &QWebEnginePage::loadingChanged, this, &Bridge::on_loading);
    std::lock_guard g(g_live_mutex);
    g_live.insert(m_label);
}

Bridge::~Bridge()
{
    if (bridges().value(m_label) == this)
        bridges().remove(m_label);
    std::lock_guard g(g_live_mutex);
    if (!bridges().contains(m_label))
        g_live.erase(m_label);
}

bool Bridge::event(QEvent *e)
{
    // The bridge lives and dies with its view; a page calling deleteLater() gets nowhere.
    if (e->type() == QEvent::DeferredDelete) {
        qCInfo(lcHost).noquote() << "the bridge of" << m_label << "stays: deleteLater refused";
        return true;
    }
    return QObject::event(e);
}

void Bridge::emit_message(const json &msg)
{
    QString text = to_qstring(msg);
    // One held back for a call goes first, so the page reads them in the order they were made.
    if (m_answer)
        Q_EMIT message(*std::exchange(m_answer, std::nullopt));
    if (thread()->loopLevel() == m_call_level) {
        m_answer = std::move(text);
        return;
    }
    Q_EMIT message(text);
}

bool Bridge::has(const Listeners &listeners, const std::string &event)
{
    auto it = listeners.find(event);
    return it != listeners.end() && it->second > 0;
}

namespace {

// What a document may miss while its view navigates away, before the rest is dropped.
constexpr std::size_t k_held_limit = 1024;

} // namespace

void Bridge::send_event(const std::string &event, const json &msg)
{
    if (m_leaving) {
        if (has(m_leaving_listeners, event) && m_held.size() < k_held_limit)
            m_held.push_back(msg);
        return;
    }
    if (has(m_listeners, event))
        emit_message(msg);
}

void Bridge::send_to_document(const std::string &document, const json &msg)
{
    if (document != m_document)
        return;
    if (m_leaving) {
        if (m_held.size() < k_held_limit)
            m_held.push_back(msg);
        return;
    }
    emit_message(msg);
}

void Bridge::on_loading(const QWebEngineLoadingInfo &info)
{
    WebView *view = m_view.data();
    if (!view)
        return;
    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus) {
        if (m_leaving)
            return;
        m_leaving = true;
        m_leaving_url = view->url();
        m_leaving_listeners = std::move(m_listeners);
        m_listeners.clear();
        return;
    }
    if (!m_leaving)
        return;
    m_leaving = false;
    std::vector<json> held = std::move(m_held);
    m_held.clear();
    // A load that finished, or one that took the view to another address, put another document
    // there (a page or an error page), whether or not it has called yet.
    if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus
        || view->url() != m_leaving_url) {
        m_leaving_listeners.clear();
        m_document.clear();
        return;
    }
    // Refused, cut off or come to nothing: the document stays, and gets what it missed.
    m_listeners = std::move(m_leaving_listeners);
    m_leaving_listeners.clear();
    for (const json &msg : held)
        emit_message(msg);
}

void Bridge::adopt_document(const std::string &document)
{
    // A new document called: whatever was kept for the one before is gone with it.
    m_document = document;
    m_listeners.clear();
    m_leaving = false;
    m_leaving_listeners.clear();
    m_held.clear();
}

Reply Bridge::make_reply(std::uint64_t id, const std::string &document, const Handoff &handoff)
{
    QPointer<Bridge> self(this);
    return Reply([self, id, document, handoff](core::Result<json> outcome) {
        // The message is made on the thread that sends it, which has the document at hand.
        auto send = [self, id, document, outcome = std::move(outcome)]() mutable {
            if (!self)
                return;
            json msg = json::object();
            msg["doc"] = document;
            msg["id"] = id;
            if (outcome)
                msg["ok"] = std::move(*outcome);
            else
                msg["err"] = outcome.error();
            self->send_to_document(document, msg);
        };
        if (is_main_thread()) {
            send();
            return;
        }
        std::function<void()> fn = std::move(send);
        if (!handoff.offer(fn))
            post_to_main(std::move(fn));
    });
}

QString Bridge::invoke(const QString &request)
{
    QPointer<Bridge> alive(this);
    const int outer_level = std::exchange(m_call_level, thread()->loopLevel());
    handle(request);
    if (!alive)
        return {};
    m_call_level = outer_level;
    return std::exchange(m_answer, std::nullopt).value_or(QString());
}

void Bridge::handle(const QString &request)
{
    WebView *view = m_view.data();
    if (!view)
        return;
    // The request line, then for a raw body a line feed and the body as Base64.
    const qsizetype line_end = request.indexOf(u'\n');
    const QStringView line
        = line_end < 0 ? QStringView(request) : QStringView(request).left(line_end);
    const QByteArray line_utf8 = line.toUtf8();
    json req = core::parse_json_fast(
        std::string_view(line_utf8.constData(), std::size_t(line_utf8.size())));
    if (!req.is_object())
        return;
    const auto key = req.find("key");
    // Only the interface this bridge injected knows the key; anything else is not a caller.
    if (key == req.end() || !key->is_string() || key->get<std::string>() != m_key.toStdString())
        return;
    // The host's page script tells that the page put its focus on an element while the view
    // lacks the keyboard, or that it let go of it. Only the program's own pages move it.
    if (const auto focus = req.find("focus"); focus != req.end()) {
        const QUrl here = view->page()->url();
        if (!focus->is_string() || here.scheme() != QLatin1String(k_app_scheme)
            || here.host() != QLatin1String(k_app_host))
            return;
        if (*focus == "take")
            view->take_focus();
        else if (*focus == "release")
            view->give_up_focus();
        return;
    }
    const auto id = req.find("id");
    const auto cmd = req.find("cmd");
    const auto doc = req.find("doc");
    const auto url = req.find("url");
    if (id == req.end() || !id->is_number_unsigned() || cmd == req.end() || !cmd->is_string()
        || doc == req.end() || !doc->is_string() || url == req.end() || !url->is_string())
        return;
    const std::string command = cmd->get<std::string>();
    const std::string document = doc->get<std::string>();
    if (document != m_document)
        adopt_document(document);
    // A task that ends at once answers while this call waits for it, before the channel's
    // own answer to the call and whatever else the main thread has to do.
    const Handoff handoff;
    Reply reply = make_reply(id->get<std::uint64_t>(), document, handoff);

    // The caller is judged by the main frame's URL now; a call from a document that the view
    // has already navigated away from is refused.
    const QUrl page_url = view->page()->url();
    const QString page_address = page_url.toString();
    // A page sends its own address as the view has it; only another one needs parsing.
    const auto &sender = url->get_ref<const std::string &>();
    const bool same_origin = sender == page_address.toStdString()
        || origin_of(QUrl(QString::fromStdString(sender))) == origin_of(page_url);
    const QString window_label = view->host_window() ? view->host_window()->label() : QString();
    if (!same_origin || !may_call(command, window_label, page_url)) {
        qCInfo(lcHost).noquote() << "call of" << QString::fromStdString(command) << "from"
                                 << m_label << "refused";
        reply(core::fail(context::refusal_message(command)));
        return;
    }

    json payload = json::object();
    if (auto raw = req.find("raw"); raw != req.end()) {
        if (line_end < 0 || !raw->is_boolean()) {
            reply(core::fail("the raw body is not Base64 text"));
            return;
        }
        const auto decoded
            = QByteArray::fromBase64Encoding(QStringView(request).mid(line_end + 1).toLatin1(),
                QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            reply(core::fail("the raw body is not Base64 text"));
            return;
        }
        const QByteArray &bytes = decoded.decoded;
        payload = json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    } else if (auto args = req.find("args"); args != req.end()) {
        payload = std::move(*args);
    }

    if (command.rfind("plugin:", 0) == 0) {
        run_host_command(command, payload, reply);
        return;
    }
    Call call { command, std::move(payload), m_label, page_address, window_label,
        QString::fromStdString(document), reply };
    if (!g_handler || !g_handler(call)) {
        reply(core::fail("Command " + command + " not found"));
        return;
    }
    if (const std::function<void()> send = reply.replied() ? handoff.take() : handoff.wait())
        send();
}

bool Bridge::may_call(const std::string &command, const QString &window_label, const QUrl &page_url)
{
    const std::uint64_t generation = access_generation();
    if (generation != m_access_generation || page_url != m_access_url
        || window_label != m_access_window) {
        m_access.clear();
        m_access_generation = generation;
        m_access_url = page_url;
        m_access_window = window_label;
    }
    if (const auto it = m_access.find(command); it != m_access.end())
        return it->second;
    const bool allowed
        = check_access(QString::fromStdString(command), m_label, window_label, page_url);
    // A page may send any name at all; past the catalogue's size the rest is judged each time.
    constexpr std::size_t k_kept = 512;
    if (generation != 0 && m_access.size() < k_kept)
        m_access.emplace(command, allowed);
    return allowed;
}

void Bridge::run_host_command(const std::string &cmd, const json &args, const Reply &reply)
{
    auto text_arg = [&](const char *key) -> std::optional<std::string> {
        auto it = args.is_object() ? args.find(key) : args.end();
        if (!args.is_object() || it == args.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    auto event_arg = [&]() -> std::optional<std::string> {
        auto e = text_arg("event");
        if (!e || !is_valid_event_name(*e))
            return std::nullopt;
        return e;
    };
    const json payload = args.is_object() && args.contains("payload") ? args["payload"] : json();

    if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
        auto e = event_arg();
        if (!e)
            return reply(core::fail("invalid event name"));
        int &n = m_listeners[*e];
        n = cmd == "plugin:event|listen" ? n + 1 : std::max(0, n - 1);
        return reply(json());
    }
    if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
        auto e = event_arg();
        if (!e)
            return reply(core::fail("invalid event name"));
        QString target;
        if (cmd == "plugin:event|emit_to") {
            auto t = text_arg("target");
            if (!t || t->empty())
                return reply(core::fail("invalid target label"));
            target = QString::fromStdString(*t);
        }
        deliver_event(target, *e, payload);
        return reply(json());
    }

    HostWindow *window = m_view ? m_view->host_window() : nullptr;
    if (cmd.rfind("plugin:window|", 0) == 0 && !window)
        return reply(core::fail("the web view has no window"));
    if (cmd == "plugin:window|minimize") {
        window->showMinimized();
        return reply(json());
    }
    if (cmd == "plugin:window|toggle_maximize" || cmd == "plugin:window|internal_toggle_maximize") {
        if (window->isMaximized())
            window->showNormal();
        else
            window->showMaximized();
        return reply(json());
    }
    if (cmd == "plugin:window|close") {
        window->close();
        return reply(json());
    }
    if (cmd == "plugin:window|is_maximized")
        return reply(json(window->isMaximized()));
    if (cmd == "plugin:window|start_dragging") {
        QWindow *handle = window->windowHandle();
        if (!handle || !handle->startSystemMove())
            return reply(core::fail("the window system cannot move this window"));
        return reply(json());
    }
    reply(core::fail("Command " + cmd + " not found"));
}

void attach_bridge(WebView *view)
{
    auto *bridge = new Bridge(view);
    auto *channel = new QWebChannel(bridge);
    channel->registerObject(QStringLiteral("velok"), bridge);
    view->page()->setWebChannel(channel, view->bridge_world());

    QWebEngineScript script;
    script.setName(QStringLiteral("velok-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(view->bridge_world());
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bridge_script(bridge->key()));
    view->page()->scripts().insert(script);
}

} // namespace velok::host
