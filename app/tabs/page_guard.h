#pragma once

#include <QFrame>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

#include <chrono>
#include <functional>
#include <optional>
class QWebEngineDownloadRequest;
class QWebEngineNavigationRequest;

namespace velok::tabs {

// A tab's page, held to what its user does.
//
// Its alert, confirm and prompt hold nothing: the engine asks them synchronously, and a modal
// box (with its nested event loop) would stop every window until it was answered, and stack up
// behind a page that asks again and again. Here the page goes on at once (an alert returns, a
// confirm or prompt is answered as cancelled) and the text waits in a card over that tab alone,
// one at a time, until the user closes it.
//
// A download goes ahead when the user started it: with a click or a key in this tab shortly
// before (each such input lets one download through), or by loading its address in the tab
// (a typed address, a start page, a tool). Any other is stopped, and the first one of each
// page asks the user in a card whether that page may download; allowed, it starts again.
class GuardedPage : public QWebEnginePage
{
    Q_OBJECT
public:
    // At most this many texts wait behind the one shown; later ones are counted, not kept.
    static constexpr int k_queue_limit = 20;
    // The part of a text a card shows.
    static constexpr int k_text_limit = 2000;
    // How long a click or key counts for a download it starts (the engine's own span of a
    // user's activation).
    static constexpr std::chrono::milliseconds k_input_span { 5000 };

    GuardedPage(QWebEngineProfile *profile, QObject *parent);

    // The card shown now, or null.
    QFrame *card() const { return m_card; }
    // Texts waiting behind the card, and how many more were not kept.
    int waiting() const { return int(m_queue.size()); }
    int dropped() const { return m_dropped; }
    // Closes the card; the next waiting text, if any, takes its place.
    void dismiss();

    // Every main-frame navigation request, before it is decided.
    void navigation_requested(const QWebEngineNavigationRequest &request);
    // Whether a download of this page that asks for `url` goes ahead; when not, the user may be
    // asked whether the page may download.
    bool take_download(const QUrl &url);
    // Downloads stopped so far.
    int stopped_downloads() const { return m_stopped; }

    // A main-frame load of the program's own page that was refused: the engine goes on showing
    // its address for a while, though the tab never held it.
    void refused(const QUrl &url) { m_refused = url; }
    // The address the tab holds when the engine shows `shown`: the page it had, or, with none,
    // the address it was asked to load before the refused redirect.
    QUrl held(const QUrl &shown) const;

    // A press or a key of the user in this tab.
    void user_input();

    // The page of a view whose pages are guarded, or null.
    static GuardedPage *of(QWebEnginePage *page) { return qobject_cast<GuardedPage *>(page); }
    // For the profile's downloads: one of a guarded page goes ahead as `take_download` says,
    // any other (the program's own pages) as before.
    static bool permits(QWebEngineDownloadRequest *request);

protected:
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptPrompt(const QUrl &securityOrigin, const QString &msg,
        const QString &defaultValue, QString *result) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Text
    {
        QString origin;
        QString text;
        std::function<void()> allow; // set: the card offers to allow
    };
    void ask(Text text);
    void show_next();
    void place();
    // The document the tab shows, its fragment aside: what a page's allowance belongs to.
    QUrl document() const;

    QList<Text> m_queue;
    int m_dropped = 0;
    QPointer<QFrame> m_card;
    QPointer<QLabel> m_more;
    QUrl m_cards_for;

    QUrl m_chain_start; // where the main frame's current load began
    QUrl m_refused;

    std::optional<std::chrono::steady_clock::time_point> m_input;
    QList<QUrl> m_loading; // the program's own load and where it was redirected
    int m_stopped = 0;
    QUrl m_asked_for;
    QUrl m_allowed_for;
};

} // namespace velok::tabs
