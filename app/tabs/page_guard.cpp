#include "tabs/page_guard.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineHistory>
#include <QWebEngineNavigationRequest>
#include <QWebEngineView>

#include "kernel/webview_setup.h"
#include "tabs/log.h"

namespace velok::tabs {

namespace {

QUrl without_fragment(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveFragment);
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

} // namespace

GuardedPage::GuardedPage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
{
    InputWatch::install();
    // A card belongs to the document that asked: another page in the tab starts clean.
    connect(this, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) {
        if (without_fragment(url) == m_cards_for)
            return;
        m_cards_for = without_fragment(url);
        m_queue.clear();
        m_dropped = 0;
        if (m_card)
            m_card->deleteLater();
        m_card = nullptr;
    });
}

QUrl GuardedPage::document() const
{
    return without_fragment(url());
}

void GuardedPage::javaScriptAlert(const QUrl &securityOrigin, const QString &msg)
{
    ask({ securityOrigin.host().isEmpty() ? securityOrigin.toDisplayString()
                                          : securityOrigin.host(),
        msg.left(k_text_limit), {} });
}

bool GuardedPage::javaScriptConfirm(const QUrl &securityOrigin, const QString &msg)
{
    javaScriptAlert(securityOrigin, msg);
    return false;
}

bool GuardedPage::javaScriptPrompt(
    const QUrl &securityOrigin, const QString &msg, const QString &, QString *)
{
    javaScriptAlert(securityOrigin, msg);
    return false;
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
    if (request.navigationType() != Type::RedirectNavigation)
        m_chain_start = request.url();
    if (request.url() == m_refused)
        m_refused.clear(); // asked for again, and judged again
    // A script that sends its page on while the page is still loading reaches us as a redirect
    // too. The server's redirects come before any document of the load is shown; once one is,
    // what follows is that page's doing.
    const QWebEngineHistoryItem shown = history()->currentItem();
    const bool from_loaded_page
        = shown.isValid() && m_loading.contains(without_fragment(shown.url()));
    if (request.navigationType() == Type::TypedNavigation)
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
    return !page || page->take_download(request->url());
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
        ask({ page.host().isEmpty() ? page.toDisplayString() : page.host(),
            kernel::localize_interface_text(
                QStringLiteral("Страница хочет скачать файл, хотя вы его не запрашивали"))
                + u'\n' + url.toString(QUrl::RemoveUserInfo).left(200),
            [self, page, url] {
                if (!self || self->document() != page)
                    return;
                self->m_allowed_for = page;
                self->download(url);
            } });
    }
    return false;
}

void GuardedPage::ask(Text t)
{
    if (!m_card) {
        m_queue.append(std::move(t));
        show_next();
        return;
    }
    if (m_queue.size() < k_queue_limit)
        m_queue.append(std::move(t));
    else
        ++m_dropped;
    if (m_more)
        m_more->setText(QStringLiteral("+%1").arg(m_queue.size() + m_dropped));
}

void GuardedPage::dismiss()
{
    if (m_card)
        m_card->deleteLater();
    m_card = nullptr;
    show_next();
}

void GuardedPage::show_next()
{
    QWebEngineView *view = QWebEngineView::forPage(this);
    if (m_queue.isEmpty() || !view)
        return;
    const Text t = m_queue.takeFirst();
    if (m_queue.isEmpty())
        m_dropped = 0;
    auto *card = new QFrame(view);
    card->setObjectName(QStringLiteral("pageDialog"));
    card->setFrameShape(QFrame::StyledPanel);
    card->setAutoFillBackground(true);
    auto *column = new QVBoxLayout(card);
    auto *head = new QHBoxLayout;
    auto *origin = new QLabel(card);
    origin->setTextFormat(Qt::PlainText);
    origin->setText(t.origin);
    QFont bold = origin->font();
    bold.setBold(true);
    origin->setFont(bold);
    head->addWidget(origin, 1);
    auto *more = new QLabel(card);
    more->setTextFormat(Qt::PlainText);
    if (!m_queue.isEmpty())
        more->setText(QStringLiteral("+%1").arg(m_queue.size() + m_dropped));
    head->addWidget(more);
    column->addLayout(head);
    auto *text = new QLabel(card);
    text->setObjectName(QStringLiteral("pageDialogText"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setText(t.text);
    column->addWidget(text);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    if (t.allow) {
        auto *allow
            = new QPushButton(kernel::localize_interface_text(QStringLiteral("Разрешить")), card);
        allow->setObjectName(QStringLiteral("pageDialogAllow"));
        connect(allow, &QPushButton::clicked, this, [this, allow_it = t.allow] {
            dismiss();
            allow_it();
        });
        buttons->addWidget(allow);
    }
    auto *close = new QPushButton(kernel::localize_interface_text(QStringLiteral("Закрыть")), card);
    close->setObjectName(QStringLiteral("pageDialogClose"));
    connect(close, &QPushButton::clicked, this, &GuardedPage::dismiss);
    buttons->addWidget(close);
    column->addLayout(buttons);
    m_card = card;
    m_more = more;
    view->installEventFilter(this);
    place();
    card->show();
    card->raise();
}

void GuardedPage::place()
{
    QWebEngineView *view = QWebEngineView::forPage(this);
    if (!m_card || !view)
        return;
    const int width = std::max(160, std::min(480, view->width() - 32));
    m_card->setFixedWidth(width);
    const int height = std::min(m_card->heightForWidth(width) > 0 ? m_card->heightForWidth(width)
                                                                  : m_card->sizeHint().height(),
        std::max(80, view->height() - 32));
    m_card->setFixedHeight(height);
    m_card->move((view->width() - width) / 2, 16);
}

bool GuardedPage::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize && watched == QWebEngineView::forPage(this))
        place();
    return QWebEnginePage::eventFilter(watched, event);
}

} // namespace velok::tabs
