#include "tabs/page_guard.h"

#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QKeyEvent>
#include <QRandomGenerator>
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

namespace velok::tabs {

namespace {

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
// text of its own, the same in every page.
bool is_leave_question(const QString &text)
{
    return text
        == QCoreApplication::translate("QWebEnginePage",
            "Are you sure you want to leave this page? Changes that you made may not be saved.");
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

// Hands the tab page script's questions to the page that names itself in them.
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
        // "<token>/<kind>?t=<text>&v=<first text>"
        const QUrl asked = job->requestUrl();
        const QStringList parts = asked.path().split(u'/');
        GuardedPage *page = parts.size() == 2 ? GuardedPage::by_token(parts[0]) : nullptr;
        const bool confirm = parts.value(1) == QLatin1String("confirm");
        if (!page || job->requestMethod() != "GET"
            || (!confirm && parts.value(1) != QLatin1String("prompt"))) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        const QUrlQuery query(asked);
        const QUrl origin = job->initiator().isValid() ? job->initiator() : page->url();
        page->ask_by(job,
            { confirm ? PageQuestion::Kind::confirm : PageQuestion::Kind::prompt,
                origin_name(origin),
                query.queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded)
                    .left(GuardedPage::k_text_limit),
                query.queryItemValue(QStringLiteral("v"), QUrl::FullyDecoded)
                    .left(GuardedPage::k_text_limit) });
    }
};

QHash<QString, QPointer<GuardedPage>> &pages_by_token()
{
    static QHash<QString, QPointer<GuardedPage>> pages;
    return pages;
}

} // namespace

GuardedPage::GuardedPage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
    , m_token(QString::fromLatin1(QByteArray::number(QRandomGenerator::system()->generate64(), 16)
          + QByteArray::number(QRandomGenerator::system()->generate64(), 16)))
{
    InputWatch::install();
    serve_questions(profile);
    pages_by_token().insert(m_token, this);
    // The tab page script takes the name and removes it before the page's own scripts run.
    QWebEngineScript name;
    name.setName(QStringLiteral("velok-ask-name"));
    name.setInjectionPoint(QWebEngineScript::DocumentCreation);
    name.setWorldId(QWebEngineScript::MainWorld);
    name.setRunsOnSubFrames(false);
    name.setSourceCode(QStringLiteral("window.__velokAsk = '%1';").arg(m_token));
    scripts().insert(name);
    // A card belongs to the document that asked: another page in the tab starts clean.
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) {
        settle_load();
        if (without_fragment(url) == m_cards_for)
            return;
        m_cards_for = without_fragment(url);
        end_questions();
        m_queue.clear();
        m_dropped = 0;
        m_current.reset();
        close_card();
    });
    connect(this, &QWebEnginePage::loadStarted, this, &GuardedPage::settle_load);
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
    pages_by_token().remove(m_token);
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

GuardedPage *GuardedPage::by_token(const QString &token)
{
    return token.isEmpty() ? nullptr : pages_by_token().value(token).data();
}

QUrl GuardedPage::document() const
{
    return without_fragment(url());
}

void GuardedPage::javaScriptAlert(const QUrl &securityOrigin, const QString &msg)
{
    ask({ { PageQuestion::Kind::note, origin_name(securityOrigin), msg.left(k_text_limit), {} }, {},
        0 });
}

bool GuardedPage::javaScriptConfirm(const QUrl &securityOrigin, const QString &msg)
{
    if (!is_leave_question(msg)) {
        // The engine's own confirm (a frame's, or a page that went round the tab page
        // script) would hold every page of the program until answered: it is cancelled, and
        // its text shown.
        javaScriptAlert(securityOrigin, msg);
        return false;
    }
    if (m_leave_granted) {
        m_leave_granted = false;
        return true;
    }
    // The page stays for now; "Leave" asks for the same once more, and then it goes.
    std::function<void()> again = m_own_load;
    settle_load();
    QPointer<GuardedPage> self(this);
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

void GuardedPage::ask_by(QWebEngineUrlRequestJob *job, PageQuestion question)
{
    const bool prompt = question.kind == PageQuestion::Kind::prompt;
    QPointer<QWebEngineUrlRequestJob> waiting(job);
    const int id = m_next_entry++;
    // The page's request ends unanswered when the page goes away first (its renderer ends,
    // its frame is torn down): its question goes with it.
    connect(job, &QObject::destroyed, this, [this, id] { drop(id); });
    qCInfo(lcTabs).noquote() << "a page waits for its user's answer:"
                             << (prompt ? "prompt" : "confirm");
    ask({ std::move(question),
        [waiting, prompt](bool yes, const QString &text) {
            if (!waiting)
                return;
            json answer { { "yes", yes } };
            if (prompt && yes)
                answer["text"] = text.toStdString();
            auto *body = new QBuffer(waiting.data());
            body->setData(QByteArray::fromStdString(answer.dump()));
            body->open(QIODevice::ReadOnly);
            waiting->reply("application/json", body);
        },
        id });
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
        return e.question.kind == PageQuestion::Kind::confirm
            || e.question.kind == PageQuestion::Kind::prompt;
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
    m_input = std::chrono::steady_clock::now();
}

void GuardedPage::navigation_requested(const QWebEngineNavigationRequest &request)
{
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
    if (e.question.holds_page()) {
        // The page waits on this one: it comes before the notes. A note on the card makes way
        // and waits at the front.
        if (!m_current->question.holds_page()) {
            m_queue.prepend(std::move(*m_current));
            m_current = std::move(e);
            replace_card();
            return;
        }
        const auto first_note = std::find_if(m_queue.begin(), m_queue.end(),
            [](const Entry &q) { return !q.question.holds_page(); });
        m_queue.insert(first_note, std::move(e));
    } else if (std::count_if(m_queue.begin(), m_queue.end(),
                   [](const Entry &q) { return !q.question.holds_page(); })
        < k_queue_limit) {
        m_queue.append(std::move(e));
    } else {
        ++m_dropped;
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
    // A question of the page on screen takes the keys, so that Enter and Escape answer it;
    // one of a page out of sight (a tab in the background) waits for the user to come.
    const bool on_screen
        = view->isVisible() && view->geometry().right() >= 0 && view->window()->isActiveWindow();
    if (m_current->question.holds_page() && on_screen)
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
