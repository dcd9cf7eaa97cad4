#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>

#include <chrono>
#include <functional>
#include <optional>

#include "tabs/page_card.h"

class QWebEngineDownloadRequest;
class QWebEngineUrlRequestJob;
class QWebEngineNavigationRequest;

namespace velok::tabs {

// What a tool that acts on a page gets while the page waits for its user's answer.
inline constexpr const char *k_page_waits_for_user
    = "Страница ждёт ответа пользователя на свой вопрос";

// A tab's page, held to what its user does.
//
// Its confirm, prompt and alert, in every frame, wait for the user's answer on the card over
// that tab alone: the page's questions script asks them by a synchronous request of the ask
// scheme, which holds that page alone (the engine's own dialogs would hold every page of the
// program until answered), and the page's call returns the answer. The request comes from a
// world of its own in the page's frame, which holds the page's key and the name the key got
// for its document; no script of the page reaches either. One question waits at a time: a
// further confirm or prompt is answered "Cancel" at once, an alert waits in a bounded queue.
// The engine's own dialogs (a page that went round the script) hold nothing: their text waits
// in the same queue. Closing the tab, and a load the program starts in it, end a question as
// cancelled. Whether the page may be left the card asks too; the page stays meanwhile, and
// "Leave" carries out what was asked once more, now without the question.
//
// A download goes ahead when the user started it: with a click or a key in this tab shortly
// before (each such input lets one download through), or by loading its address in the tab
// (a typed address, a start page, a tool). Any other is stopped, and the first one of each
// page asks the user in a card whether that page may download; allowed, it starts again.
class GuardedPage : public QWebEnginePage
{
    Q_OBJECT
public:
    // At most this many questions and texts wait behind the one shown; later ones are counted,
    // not kept (an alert that finds no room is closed at once).
    static constexpr int k_queue_limit = 20;
    // The part of a text a card shows.
    static constexpr int k_text_limit = 2000;
    // How long a click or key counts for a download it starts (the engine's own span of a
    // user's activation).
    static constexpr std::chrono::milliseconds k_input_span { 5000 };

    GuardedPage(QWebEngineProfile *profile, QObject *parent);
    ~GuardedPage() override;

    // The card shown now, or null.
    PageCard *card() const { return m_card; }
    // Texts waiting behind the card, and how many more were not kept.
    int waiting() const { return int(m_queue.size()); }
    int dropped() const { return m_dropped; }
    // Closes the card as cancelled; the next waiting text, if any, takes its place.
    void dismiss();
    // Whether the page's script waits for its user's answer (confirm, prompt, alert), and whether
    // it or a load of the tab waits for one (that one, or whether the page may be left).
    bool held() const;
    bool asking() const;
    // Every question the page waits on ends as cancelled; its notes stay.
    void end_questions();

    // The program loads something in the tab (a typed address, Back, Forward, a reload) by
    // `load`, which runs here: a question the page waits on ends, and until the load begins,
    // or the page asks whether it may be left, the load counts as starting. After "Leave" it
    // runs again.
    void own_load(std::function<void()> load);
    bool load_starting() const { return bool(m_own_load); }
    // The same for a page that may be none of ours.
    static void own_load(QWebEnginePage *page, std::function<void()> load)
    {
        if (GuardedPage *guarded = of(page))
            guarded->own_load(std::move(load));
        else
            load();
    }

    // Whether the tab may close, as the engine asks the page (its "beforeunload"): `decided`
    // gets true when it may close now, false when the page asks its user first; that card's
    // "Leave" runs `close`, "Stay" keeps the page as it is. A question the page waits on ends
    // first, and the tab may close.
    void ask_to_close(std::function<void()> close, std::function<void(bool may_close)> decided);
    // Whether leaving the page now would lose what its user did there, asked of the page's
    // own beforeunload handlers without a card and without leaving it. A page that waits on
    // its user's answer counts as losing it.
    void would_ask_to_leave(std::function<void(bool)> told);

    // A question of the page's questions script, asked by `job` of the ask scheme: its kind
    // (confirm, prompt, alert), the origin that asks, its text and the prompt's first text.
    // The job gets the answer.
    void ask_by(QWebEngineUrlRequestJob *job, PageQuestion question);
    // The key the page's questions script takes its documents' names with, and the page that
    // holds a key.
    const QString &key() const { return m_key; }
    static GuardedPage *by_key(const QString &key);
    // A new name for a document of this page whose origin is `origin`: it holds while the tab
    // shows the document it was taken in.
    QString name_document(const QUrl &origin);
    // Whether a document of `origin` may be this page's: its main frame's, or one its frames
    // went to.
    bool shows_origin(const QUrl &origin) const;
    // How many documents the main frame has shown: a name of an earlier one is stale.
    int document_count() const { return m_documents; }
    // At most this many names of a page are known at once; the oldest goes first.
    static constexpr int k_names_limit = 64;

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
    // The main frame's redirect to `url` is refused and `url` is loaded afresh: the new load
    // goes on the chain it came from, the user's or the page's.
    void restarting(const QUrl &url) { m_restart = url; }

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

    // Serves the tab page script's questions in `profile`. It must run before the profile's
    // first page loads: a handler the engine learns of later leaves the pages already open
    // unable to load web pictures.
    static void serve_questions(QWebEngineProfile *profile);

Q_SIGNALS:
    // The page has begun to wait for an answer; or a load the program started has begun, or
    // has turned into the question whether to leave the page.
    void question_asked();
    void load_settled();
    // The user chose to stay on the page that asked whether it may be left: what the tab shows
    // is told again (the address bar still holds what was typed).
    void stayed();

protected:
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptPrompt(const QUrl &securityOrigin, const QString &msg,
        const QString &defaultValue, QString *result) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Entry
    {
        PageQuestion question;
        // What the answer does: a download allowed, the page's waiting call answered, the page
        // left. Set on the questions that something waits on.
        std::function<void(bool yes, const QString &text)> respond;
        int id = 0;
    };
    void ask(Entry entry);
    void answer(bool yes, const QString &text);
    void drop(int id);
    // The card shown goes; replace_card shows the current or next entry's in its place.
    void close_card();
    void replace_card();
    void show_card();
    bool any_entry(bool (*matches)(const Entry &)) const;
    void update_more();
    void settle_load();
    // "Leave": the load that was asked for runs again, or the link the user followed loads.
    void leave(std::function<void()> load);
    // The document the tab shows, its fragment aside: what a page's allowance belongs to.
    QUrl document() const;

    std::optional<Entry> m_current;
    QList<Entry> m_queue;
    int m_dropped = 0;
    QPointer<PageCard> m_card;
    QUrl m_cards_for;
    int m_next_entry = 1;
    QString m_key;
    int m_documents = 0;
    QList<QString> m_names;
    QList<QString> m_origins; // of the latest navigations of its frames
    std::function<void()> m_own_load;
    // A close the engine asks the page about.
    struct Closing
    {
        std::function<void()> close;
        std::function<void(bool)> decided;
    };
    std::optional<Closing> m_closing;
    bool m_leave_granted = false;
    QUrl m_restart;

    QUrl m_chain_start; // where the main frame's current load began
    QUrl m_refused;

    std::optional<std::chrono::steady_clock::time_point> m_input;
    bool m_acted = false; // the user pressed or typed in this document
    QList<QUrl> m_loading; // the program's own load and where it was redirected
    int m_stopped = 0;
    QUrl m_asked_for;
    QUrl m_allowed_for;
};

} // namespace velok::tabs
