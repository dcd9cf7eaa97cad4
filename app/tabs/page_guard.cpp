#include "tabs/page_guard.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QTimer>
#include <QTranslator>
#include <QUrlQuery>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineNavigationRequest>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <algorithm>

#include "core/json.h"
#include "host/scheme.h"
#include "host/script.h"
#include "host/webview.h"
#include "kernel/webview_setup.h"
#include "tabs/log.h"
#include "tabs/tab_engine_parts.h"

namespace velok::tabs {

namespace {

// Where the asking half of the questions script lives; no other script shares it.
constexpr quint32 k_question_world = QWebEngineScript::UserWorld + 1;

// "scheme://host:port" of an address, as a request's initiator names it.
QString origin_of(const QUrl &url)
{
    return url
        .adjusted(
            QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString(QUrl::FullyEncoded);
}

QUrl without_fragment(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveFragment);
}

// How a card names the page that asks.
QString origin_name(const QUrl &origin)
{
    return origin.host().isEmpty() ? origin.toDisplayString() : origin.host();
}

// Qt 6.4: the engine asks whether a page may be left (its "beforeunload") as a confirm with a
// text of its own, which it takes from the translation of the moment. That text is made one
// that only this run of the program knows, so that the engine's question is told by what it is,
// never by what a page may write into a confirm of its own. Put back in front of the catalogues
// installed after it, whenever the language changes.
class LeaveMark : public QTranslator
{
public:
    static const QString &mark()
    {
        static const QString value
            = QStringLiteral("velok-leave-%1%2")
                  .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
                  .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        return value;
    }
    static void install()
    {
        static LeaveMark *leave = [] {
            auto *l = new LeaveMark;
            QCoreApplication::installTranslator(l);
            qApp->installEventFilter(l);
            return l;
        }();
        (void)leave;
    }
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        if (qstrcmp(context, "QWebEnginePage") == 0 && qstrcmp(source, k_leave_source) == 0)
            return mark();
        return {};
    }
    bool isEmpty() const override { return false; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == qApp && event->type() == QEvent::LanguageChange && !m_refronting) {
            m_refronting = true;
            QCoreApplication::removeTranslator(this);
            QCoreApplication::installTranslator(this);
            m_refronting = false;
        }
        return false;
    }

private:
    static constexpr const char *k_leave_source
        = "Are you sure you want to leave this page? Changes that you made may not be saved.";
    bool m_refronting = false;
};

bool is_leave_question(const QString &text)
{
    return text == LeaveMark::mark();
}

// Hands a user's presses and keys to the guarded page of the view they go to. The engine's
// own input widget inside the view gets them, so the filter sits on the application.
class InputWatch : public QObject
{
public:
    static void install()
    {
        static InputWatch *watch = [] {
            auto *w = new InputWatch;
            qApp->installEventFilter(w);
            return w;
        }();
        (void)watch;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        const bool input = type == QEvent::MouseButtonPress || type == QEvent::TouchBegin
            || (type == QEvent::KeyPress && !static_cast<QKeyEvent *>(event)->isAutoRepeat());
        if (!input || !watched->isWidgetType())
            return false;
        for (auto *w = static_cast<QWidget *>(watched); w; w = w->parentWidget()) {
            // A press on the program's own card over the page is none of the page's.
            if (w->objectName() == QLatin1String("pageDialog"))
                break;
            if (auto *view = qobject_cast<QWebEngineView *>(w)) {
                if (GuardedPage *page = GuardedPage::of(view->page()))
                    page->user_input();
                break;
            }
        }
        return false;
    }
};

// A document's name for its questions, what it was given for, and the page that gave it.
struct DocumentName
{
    QPointer<GuardedPage> page;
    QUrl origin;
    int document = 0;
};

QHash<QString, DocumentName> &document_names()
{
    static QHash<QString, DocumentName> names;
    return names;
}

QHash<QString, QPointer<GuardedPage>> &pages_by_key()
{
    static QHash<QString, QPointer<GuardedPage>> pages;
    return pages;
}

QString random_name()
{
    return QStringLiteral("%1%2")
        .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'))
        .arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
}

// The key ("k") or name ("n") the questions script sends in its Accept header.
QString credential(QWebEngineUrlRequestJob *job, char which)
{
    const QMap<QByteArray, QByteArray> headers = job->requestHeaders();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.key().compare("accept", Qt::CaseInsensitive) != 0)
            continue;
        const QByteArray prefix = QByteArray("application/x-velok-ask; ") + which + '=';
        if (!it.value().startsWith(prefix))
            return {};
        const QByteArray value = it.value().mid(prefix.size());
        const bool hex = value.size() == 32 && std::all_of(value.begin(), value.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
        return hex ? QString::fromLatin1(value) : QString();
    }
    return {};
}

void reply_json(QWebEngineUrlRequestJob *job, const json &body)
{
    auto *buffer = new QBuffer(job);
    buffer->setData(QByteArray::fromStdString(body.dump()));
    buffer->open(QIODevice::ReadOnly);
    job->reply("application/json", buffer);
}

// Hands the questions script's requests to the page whose document they name. A request that
// names nothing, names a document of another origin than the one it comes from, or asks for
// a name without its page's key is refused, and nothing is shown.
class AskHandler : public QWebEngineUrlSchemeHandler
{
public:
    static void serve(QWebEngineProfile *profile)
    {
        static AskHandler *handler = new AskHandler;
        if (!profile->urlSchemeHandler(host::k_ask_scheme))
            profile->installUrlSchemeHandler(host::k_ask_scheme, handler);
    }

    void requestStarted(QWebEngineUrlRequestJob *job) override
    {
        // "name" with the page's key, or "<kind>?t=<text>&v=<first text>" with a name.
        const QUrl asked = job->requestUrl();
        const QString what = asked.path();
        const QUrl origin = job->initiator();
        // An opaque origin (a sandboxed frame, a data address) is nobody the card can name.
        if (job->requestMethod() != "GET" || !origin.isValid() || origin.scheme().isEmpty()) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        if (what == QLatin1String("name")) {
            GuardedPage *page = GuardedPage::by_key(credential(job, 'k'));
            if (!page || !page->shows_origin(origin)) {
                job->fail(QWebEngineUrlRequestJob::RequestDenied);
                return;
            }
            reply_json(job, { { "name", page->name_document(origin).toStdString() } });
            return;
        }
        static const QHash<QString, PageQuestion::Kind> kinds
            = { { QStringLiteral("confirm"), PageQuestion::Kind::confirm },
                  { QStringLiteral("prompt"), PageQuestion::Kind::prompt },
                  { QStringLiteral("alert"), PageQuestion::Kind::alert } };
        const auto kind = kinds.constFind(what);
        const QString name = credential(job, 'n');
        const auto known
            = name.isEmpty() ? document_names().constEnd() : document_names().constFind(name);
        if (kind == kinds.constEnd() || known == document_names().constEnd() || !known->page
            || origin_of(known->origin) != origin_of(origin)) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        GuardedPage *page = known->page.data();
        if (known->document != page->document_count()) {
            // The tab has gone on: the document, if it is still there, takes a new name.
            reply_json(job, { { "stale", true } });
            return;
        }
        const QUrlQuery query(asked);
        page->ask_by(job,
            { *kind, origin_name(origin),
                query.queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded)
                    .left(GuardedPage::k_text_limit),
                query.queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded)
                    .left(GuardedPage::k_text_limit) });
    }
};

// The page's questions script, both halves, in every frame: the page's own world gets the
// half that stands in for confirm, prompt and alert, a world of its own the half that asks.
void add_question_scripts(QWebEngineScriptCollection &scripts, const QString &key)
{
    static const QString page_half = engine::script_resource(QStringLiteral("page_questions.js"));
    static const QString asking_half
        = engine::script_resource(QStringLiteral("page_questions_bridge.js"));
    const struct
    {
        const char *name;
        quint32 world;
        QString source;
    } halves[] = {
        { "velok-questions-ask", k_question_world,
            QString(asking_half).replace(QLatin1String("%KEY%"), key) },
        { "velok-questions", QWebEngineScript::MainWorld, page_half },
    };
    for (const auto &half : halves) {
        QWebEngineScript script;
        script.setName(QString::fromLatin1(half.name));
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(half.world);
        script.setRunsOnSubFrames(true);
        script.setSourceCode(half.source);
        scripts.insert(script);
    }
}

} // namespace

GuardedPage::GuardedPage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
    , m_key(random_name())
{
    InputWatch::install();
    LeaveMark::install();
    serve_questions(profile);
    pages_by_key().insert(m_key, this);
    add_question_scripts(scripts(), m_key);
    // A name holds for the document it was taken in: a load of the main frame begins another.
    connect(this, &QWebEnginePage::loadStarted, this, [this] { ++m_documents; });
    // A card belongs to the document that asked: another page in the tab starts clean.
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) {
        settle_load();
        if (without_fragment(url) == m_cards_for)
            return;
        m_cards_for = without_fragment(url);
        ++m_documents;
        m_acted = false;
        end_questions();
        m_queue.clear();
        m_dropped = 0;
        m_current.reset();
        close_card();
    });
    connect(this, &QWebEnginePage::loadStarted, this, &GuardedPage::settle_load);
    // The page let the tab close.
    connect(this, &QWebEnginePage::windowCloseRequested, this, [this] {
        if (!m_closing)
            return;
        Closing closing = std::move(*m_closing);
        m_closing.reset();
        closing.decided(true);
    });
    // While the page waits on a question, the keys that go to the page go to its card: the
    // program may hand the page the focus after the card took it (the address bar does once
    // it has asked for a load).
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        // The application's end moves the focus too, while the engine's pages are torn down.
        if (!now || !m_card || !m_current || !m_current->question.holds_page()
            || QCoreApplication::closingDown())
            return;
        QWebEngineView *view = QWebEngineView::forPage(this);
        if (!view)
            return;
        const bool in_page = now == view || view->isAncestorOf(now);
        if (in_page && now != m_card && !m_card->isAncestorOf(now))
            m_card->take_focus();
    });
}

GuardedPage::~GuardedPage()
{
    pages_by_key().remove(m_key);
    for (const QString &name : std::as_const(m_names))
        document_names().remove(name);
    // Nothing is left waiting on a page that is gone; its view goes with it, so no card is
    // shown any more.
    QList<Entry> left = std::move(m_queue);
    if (m_current)
        left.prepend(std::move(*m_current));
    m_queue.clear();
    m_current.reset();
    for (Entry &e : left)
        if (e.question.holds_page() && e.respond)
            e.respond(false, {});
}

void GuardedPage::serve_questions(QWebEngineProfile *profile)
{
    AskHandler::serve(profile);
}

GuardedPage *GuardedPage::by_key(const QString &key)
{
    return key.isEmpty() ? nullptr : pages_by_key().value(key).data();
}

bool GuardedPage::shows_origin(const QUrl &origin) const
{
    const QString asked = origin_of(origin);
    return origin_of(url()) == asked || m_origins.contains(asked);
}

QString GuardedPage::name_document(const QUrl &origin)
{
    const QString name = random_name();
    document_names().insert(name, { this, origin, m_documents });
    m_names.append(name);
    while (m_names.size() > k_names_limit)
        document_names().remove(m_names.takeFirst());
    return name;
}

QUrl GuardedPage::document() const
{
    return without_fragment(url());
}

void GuardedPage::javaScriptAlert(const QUrl &securityOrigin, const QString &msg)
{
    // The engine's own alert, of a page that went round the questions script: it holds
    // nothing, and its text waits with the others.
    ask({ { PageQuestion::Kind::note, origin_name(securityOrigin), msg.left(k_text_limit), {} }, {},
        0 });
}

bool GuardedPage::javaScriptConfirm(const QUrl &securityOrigin, const QString &msg)
{
    if (!is_leave_question(msg)) {
        // The engine's own confirm would hold every page of the program until answered: it
        // is cancelled, and its text shown.
        javaScriptAlert(securityOrigin, msg);
        return false;
    }
    if (m_leave_granted) {
        m_leave_granted = false;
        return true;
    }
    QPointer<GuardedPage> self(this);
    if (m_closing) {
        // The tab is to close: it stays for now, and "Leave" closes it.
        Closing closing = std::move(*m_closing);
        m_closing.reset();
        ask({ { PageQuestion::Kind::leave, origin_name(url()), {}, {} },
            [self, close = closing.close](bool yes, const QString &) {
                if (self && yes)
                    QTimer::singleShot(0, self, close);
                else if (self)
                    Q_EMIT self->stayed();
            },
            0 });
        qCInfo(lcTabs).noquote() << "a page waits for its user's answer: close";
        Q_EMIT question_asked();
        closing.decided(false);
        return false;
    }
    // The page stays for now; "Leave" asks for the same once more, and then it goes.
    std::function<void()> again = m_own_load;
    settle_load();
    ask({ { PageQuestion::Kind::leave, origin_name(url()), {}, {} },
        [self, again](bool yes, const QString &) {
            if (self && yes)
                self->leave(again);
            else if (self)
                Q_EMIT self->stayed();
        },
        0 });
    qCInfo(lcTabs).noquote() << "a page waits for its user's answer: leave";
    Q_EMIT question_asked();
    return false;
}

bool GuardedPage::javaScriptPrompt(
    const QUrl &securityOrigin, const QString &msg, const QString &, QString *)
{
    javaScriptAlert(securityOrigin, msg);
    return false;
}

void GuardedPage::ask_to_close(
    std::function<void()> close, std::function<void(bool may_close)> decided)
{
    const bool waits = held();
    // The card already up goes: the close asks afresh, or goes ahead.
    end_questions();
    if (waits) {
        decided(true);
        return;
    }
    if (m_closing)
        m_closing->decided(false);
    m_closing = Closing { std::move(close), std::move(decided) };
    // The engine answers within its own time even when the page does not: it goes ahead
    // then.
    triggerAction(QWebEnginePage::RequestClose);
}

void GuardedPage::would_ask_to_leave(std::function<void(bool)> told)
{
    if (held()) {
        told(true);
        return;
    }
    // The engine's own rule: a page the user never acted in is not asked.
    if (!m_acted) {
        told(false);
        return;
    }
    static const QString probe = QStringLiteral(
        "(() => { const e = document.createEvent('BeforeUnloadEvent');"
        " e.initEvent('beforeunload', false, true); dispatchEvent(e);"
        " return e.defaultPrevented || (typeof e.returnValue === 'string' && e.returnValue !== '')"
        " || e.returnValue === false; })()");
    auto once = std::make_shared<std::function<void(bool)>>(std::move(told));
    runJavaScript(probe, k_question_world, [once](const QVariant &v) {
        if (*once)
            std::exchange(*once, nullptr)(v.toBool());
    });
}

void GuardedPage::ask_by(QWebEngineUrlRequestJob *job, PageQuestion question)
{
    const PageQuestion::Kind kind = question.kind;
    const bool prompt = kind == PageQuestion::Kind::prompt;
    QPointer<QWebEngineUrlRequestJob> waiting(job);
    const auto respond = [waiting, prompt](bool yes, const QString &text) {
        if (!waiting)
            return;
        json answer { { "yes", yes } };
        if (prompt && yes)
            answer["text"] = text.toStdString();
        reply_json(waiting.data(), answer);
    };
    // One question at a time: while one waits, another is cancelled at once; an alert waits
    // its turn in the queue, as far as there is room.
    if (asking() && kind != PageQuestion::Kind::alert) {
        respond(false, {});
        return;
    }
    const int id = m_next_entry++;
    // The page's request ends unanswered when the page goes away first (its renderer ends,
    // its frame is torn down): its question goes with it.
    connect(job, &QObject::destroyed, this, [this, id] { drop(id); });
    static const QHash<PageQuestion::Kind, const char *> names
        = { { PageQuestion::Kind::confirm, "confirm" }, { PageQuestion::Kind::prompt, "prompt" },
              { PageQuestion::Kind::alert, "alert" } };
    qCInfo(lcTabs).noquote() << "a page waits for its user's answer:" << names.value(kind, "");
    ask({ std::move(question), respond, id });
    Q_EMIT question_asked();
}

bool GuardedPage::any_entry(bool (*matches)(const Entry &)) const
{
    return (m_current && matches(*m_current))
        || std::any_of(m_queue.begin(), m_queue.end(), matches);
}

bool GuardedPage::held() const
{
    return any_entry([](const Entry &e) {
        return e.question.holds_page() && e.question.kind != PageQuestion::Kind::leave;
    });
}

bool GuardedPage::asking() const
{
    return any_entry([](const Entry &e) { return e.question.holds_page(); });
}

void GuardedPage::end_questions()
{
    QList<Entry> ended;
    for (qsizetype i = m_queue.size() - 1; i >= 0; --i)
        if (m_queue[i].question.holds_page())
            ended.prepend(m_queue.takeAt(i));
    if (m_current && m_current->question.holds_page()) {
        ended.prepend(std::move(*m_current));
        m_current.reset();
        replace_card();
    } else {
        update_more();
    }
    for (Entry &e : ended)
        e.respond(false, {});
}

void GuardedPage::drop(int id)
{
    if (m_current && m_current->id == id) {
        m_current.reset();
        replace_card();
        return;
    }
    m_queue.erase(
        std::remove_if(m_queue.begin(), m_queue.end(), [id](const Entry &e) { return e.id == id; }),
        m_queue.end());
    update_more();
}

void GuardedPage::own_load(std::function<void()> load)
{
    end_questions();
    m_own_load = load;
    m_leave_granted = false;
    load();
}

void GuardedPage::settle_load()
{
    if (!m_own_load)
        return;
    m_own_load = nullptr;
    Q_EMIT load_settled();
}

void GuardedPage::leave(std::function<void()> load)
{
    m_leave_granted = true;
    if (load) {
        own_load(std::move(load));
        m_leave_granted = true;
        return;
    }
    // A link the user followed in the page: the half of the tab page script in the bridge's
    // world noted it.
    QWebEngineView *view = QWebEngineView::forPage(this);
    auto *w = qobject_cast<host::WebView *>(view);
    if (!w)
        return;
    QPointer<GuardedPage> self(this);
    host::run_script(w,
        QStringLiteral("(() => { const l = window.__velokFollowed;"
                       " return l && Date.now() - l.at < 30000 ? l.href : ''; })()"),
        w->bridge_world(), [self](core::Result<json> r) {
            if (!self || !r || !r->is_string() || r->get<std::string>().empty())
                return;
            const QUrl link(QString::fromStdString(r->get<std::string>()));
            if (link.scheme() == QLatin1String("http") || link.scheme() == QLatin1String("https"))
                self->own_load([page = self.data(), link] { page->load(link); });
            if (self)
                self->m_leave_granted = true;
        });
}

void GuardedPage::user_input()
{
    m_acted = true;
    m_input = std::chrono::steady_clock::now();
}

void GuardedPage::navigation_requested(const QWebEngineNavigationRequest &request)
{
    // Where this page's frames go: the origins its documents may ask from.
    const QString origin = origin_of(request.url());
    m_origins.removeAll(origin);
    m_origins.append(origin);
    while (m_origins.size() > k_names_limit)
        m_origins.removeFirst();
    if (!request.isMainFrame())
        return;
    using Type = QWebEngineNavigationRequest::NavigationType;
    if (request.navigationType() != Type::RedirectNavigation) {
        settle_load();
        m_leave_granted = false;
        m_chain_start = request.url();
    }
    if (request.url() == m_refused)
        m_refused.clear(); // asked for again, and judged again
    // A script that sends its page on while the page is still loading reaches us as a redirect
    // too. The server's redirects come before any document of the load is shown; once one is,
    // what follows is that page's doing.
    const QWebEngineHistoryItem shown = history()->currentItem();
    const bool from_loaded_page
        = shown.isValid() && m_loading.contains(without_fragment(shown.url()));
    const bool restart = !m_restart.isEmpty() && request.url() == m_restart;
    m_restart.clear();
    if (restart) {
        // The chain goes on as it was: the user's (its refused redirect is the last address
        // of it), or nobody's.
        if (!m_loading.contains(without_fragment(request.url())))
            m_loading.clear();
    } else if (request.navigationType() == Type::TypedNavigation)
        m_loading = { without_fragment(request.url()) };
    else if (request.navigationType() == Type::RedirectNavigation && !m_loading.isEmpty()
        && !from_loaded_page)
        m_loading.append(without_fragment(request.url()));
    else
        m_loading.clear();
}

QUrl GuardedPage::held(const QUrl &shown) const
{
    if (m_refused.isEmpty() || shown != m_refused)
        return shown;
    const QWebEngineHistoryItem current = history()->currentItem();
    if (current.isValid() && !current.url().isEmpty() && current.url() != m_refused)
        return current.url();
    return m_chain_start == m_refused ? QUrl() : m_chain_start;
}

bool GuardedPage::permits(QWebEngineDownloadRequest *request)
{
    GuardedPage *page = of(request->page());
    // Saving the page is the user's own doing: a page cannot ask for it.
    return !page || request->isSavePageDownload() || page->take_download(request->url());
}

bool GuardedPage::take_download(const QUrl &url)
{
    const QUrl asked = without_fragment(url);
    if (!m_allowed_for.isEmpty() && m_allowed_for == document())
        return true;
    if (m_loading.contains(asked)) {
        m_loading.clear();
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (m_input && now - *m_input <= k_input_span) {
        m_input.reset();
        return true;
    }
    ++m_stopped;
    qCInfo(lcTabs).noquote() << "a download the user did not start stopped:"
                             << url.toString(QUrl::RemoveUserInfo).left(200);
    if (m_asked_for != document()) {
        m_asked_for = document();
        const QUrl page = document();
        QPointer<GuardedPage> self(this);
        ask({ { PageQuestion::Kind::download, origin_name(page),
                  kernel::localize_interface_text(
                      QStringLiteral("Страница хочет скачать файл, хотя вы его не запрашивали"))
                      + u'\n' + url.toString(QUrl::RemoveUserInfo).left(200),
                  {} },
            [self, page, url](bool yes, const QString &) {
                if (!yes || !self || self->document() != page)
                    return;
                self->m_allowed_for = page;
                self->download(url);
            },
            0 });
    }
    return false;
}

void GuardedPage::ask(Entry e)
{
    if (!m_current) {
        m_current = std::move(e);
        show_card();
        return;
    }
    if (e.question.kind == PageQuestion::Kind::leave) {
        // The engine's question whether the page may be left: the page waits on it before
        // anything else, and a note on the card makes way and waits at the front.
        if (!m_current->question.holds_page()) {
            m_queue.prepend(std::move(*m_current));
            m_current = std::move(e);
            replace_card();
            return;
        }
        m_queue.prepend(std::move(e));
    } else if (m_queue.size() < k_queue_limit) {
        // What waits on its answer comes before the notes.
        const auto first_note = e.question.holds_page()
            ? std::find_if(m_queue.begin(), m_queue.end(),
                [](const Entry &q) { return !q.question.holds_page(); })
            : m_queue.end();
        m_queue.insert(first_note, std::move(e));
    } else {
        // No room: counted, and what waits on it answered at once.
        ++m_dropped;
        if (e.respond && e.question.holds_page())
            e.respond(false, {});
    }
    update_more();
}

void GuardedPage::answer(bool yes, const QString &text)
{
    if (!m_current)
        return;
    Entry done = std::move(*m_current);
    m_current.reset();
    const bool had_focus = m_card && m_card->holds_focus();
    replace_card();
    // The keys go back to the page, unless the next card takes them.
    if (had_focus && !m_card)
        if (QWebEngineView *view = QWebEngineView::forPage(this))
            view->setFocus(Qt::OtherFocusReason);
    if (done.respond)
        done.respond(yes, text);
}

void GuardedPage::dismiss()
{
    answer(false, {});
}

void GuardedPage::update_more()
{
    if (m_card)
        m_card->set_more(int(m_queue.size()) + m_dropped);
}

void GuardedPage::close_card()
{
    if (m_card)
        m_card->deleteLater();
    m_card = nullptr;
}

void GuardedPage::replace_card()
{
    close_card();
    show_card();
}

void GuardedPage::show_card()
{
    QWebEngineView *view = QWebEngineView::forPage(this);
    if (!view)
        return;
    if (!m_current) {
        if (m_queue.isEmpty())
            return;
        m_current = m_queue.takeFirst();
    }
    if (m_queue.isEmpty())
        m_dropped = 0;
    auto *card = new PageCard(m_current->question, view);
    connect(card, &PageCard::answered, this, [this, card](bool yes, const QString &text) {
        if (card == m_card)
            answer(yes, text);
    });
    m_card = card;
    update_more();
    view->installEventFilter(this);
    card->place();
    card->show();
    card->raise();
    // A question takes the keys only from its own page, so that Enter and Escape answer it;
    // wherever else the user types (the address bar, the agent's composer, another tab or
    // window) the keys stay. A page in the background shows it when the user comes to it.
    QWidget *focus = QApplication::focusWidget();
    if (m_current->question.holds_page() && focus && (focus == view || view->isAncestorOf(focus)))
        card->take_focus();
}

bool GuardedPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == QWebEngineView::forPage(this)) {
        if (event->type() == QEvent::Resize && m_card)
            m_card->place();
    }
    return QWebEnginePage::eventFilter(watched, event);
}

} // namespace velok::tabs
