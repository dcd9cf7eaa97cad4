/*
 * Runs libcurl transfers on a Qt event loop. libcurl says which sockets and which timeout it waits
 * for; notifiers and one timer then call act(), which lets it work, and settle() afterwards
 * reports finished transfers and frees their hops. m_depth counts the calls into libcurl that may
 * invoke callbacks; while it is above zero, hops are only queued in m_retired, because a handle
 * must not be removed from inside a callback.
 */
#include "net/driver.h"

#include <QSocketNotifier>

#include <memory>
#include <mutex>

#include "net/curl_api.h"
#include "net/log.h"

namespace velok::net::detail {

// The first call on a thread builds the driver, and its constructor waits for libcurl if that is
// not loaded yet.
Driver &Driver::here()
{
    // One per thread: libcurl's multi handle is used on one thread only.
    static thread_local std::unique_ptr<Driver> driver;
    if (!driver)
        driver = std::make_unique<Driver>();
    return *driver;
}

Driver::Driver()
{
    m_multi = curl_api().multi_init();
    curl_api().multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_api().multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
    curl_api().multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_api().multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

Driver::~Driver()
{
    for (auto &[socket, watch] : m_watches) {
        delete watch.read;
        delete watch.write;
    }
    // Emptied before the clean-up, so a socket removal reported during it finds no entry and does
    // not touch the deleted notifiers.
    m_watches.clear();
    curl_api().multi_cleanup(m_multi);
}

bool Driver::add(Hop *hop)
{
    // settle() gets the hop back from the easy handle through this pointer.
    curl_api().easy_setopt(hop->easy, CURLOPT_PRIVATE, hop);
    if (curl_api().multi_add_handle(m_multi, hop->easy) != CURLM_OK) {
        qCWarning(lcNet) << "libcurl refused a transfer";
        return false;
    }
    return true;
}

// Clearing the owner means that no outcome is reported any more. With no libcurl call under way
// the hop is freed before this returns; otherwise the settle() after the outermost call frees it.
void Driver::retire(Hop *hop)
{
    hop->owner = nullptr;
    m_retired.push_back(hop);
    if (m_depth == 0)
        settle();
}

void Driver::unpause(Hop *hop)
{
    if (!hop->held)
        return;
    // Cleared before the call, so that a hold set again during it is not overwritten.
    hop->held = false;
    // The held piece may be written back from inside this call.
    ++m_depth;
    curl_api().easy_pause(hop->easy, CURLPAUSE_CONT);
    --m_depth;
    settle();
}

int Driver::on_socket(CURL *, curl_socket_t socket, int what, void *self, void *)
{
    static_cast<Driver *>(self)->watch(socket, what);
    return 0;
}

int Driver::on_timer(CURLM *, long ms, void *self)
{
    auto *driver = static_cast<Driver *>(self);
    // A negative time means no timeout is wanted. Zero still goes through the timer, as libcurl
    // must not be re-entered from its own callback.
    if (ms < 0)
        driver->m_timer.stop();
    else
        driver->m_timer.start(int(ms));
    return 0;
}

void Driver::watch(curl_socket_t socket, int what)
{
    if (what == CURL_POLL_REMOVE) {
        auto found = m_watches.find(socket);
        if (found == m_watches.end())
            return;
        // Disabled at once, as the descriptor may be reused before the loop deletes them.
        for (QSocketNotifier *notifier : { found->second.read, found->second.write }) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
        m_watches.erase(found);
        return;
    }
    Watch &w = m_watches[socket];
    // The first report for a socket makes both notifiers; later ones only switch them on and off.
    if (!w.read) {
        w.read = new QSocketNotifier(socket, QSocketNotifier::Read, this);
        w.write = new QSocketNotifier(socket, QSocketNotifier::Write, this);
        connect(w.read, &QSocketNotifier::activated, this,
            [this, socket] { act(socket, CURL_CSELECT_IN); });
        connect(w.write, &QSocketNotifier::activated, this,
            [this, socket] { act(socket, CURL_CSELECT_OUT); });
    }
    w.read->setEnabled(what == CURL_POLL_IN || what == CURL_POLL_INOUT);
    w.write->setEnabled(what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
}

void Driver::act(curl_socket_t socket, int events)
{
    if (m_depth > 0)
        return; // a receiver runs a nested event loop; the outer call goes on after it
    int running = 0;
    ++m_depth;
    curl_api().multi_socket_action(m_multi, socket, events, &running);
    --m_depth;
    settle();
}

// Lets go of retired hops and hands finished transfers their outcome, outside every callback.
void Driver::settle()
{
    if (m_depth > 0)
        return;
    for (;;) {
        while (!m_retired.empty()) {
            Hop *hop = m_retired.back();
            m_retired.pop_back();
            // The easy handle leaves the multi handle before it is cleaned up, and the header list
            // goes after it, as libcurl uses the list without copying it.
            curl_api().multi_remove_handle(m_multi, hop->easy);
            curl_api().easy_cleanup(hop->easy);
            curl_api().slist_free_all(hop->headers);
            delete hop;
        }
        int left = 0;
        CURLMsg *message = curl_api().multi_info_read(m_multi, &left);
        if (!message)
            return;
        if (message->msg != CURLMSG_DONE)
            continue;
        Hop *hop = nullptr;
        curl_api().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &hop);
        // The result and error text are copied out now: the message does not outlive the handle's
        // removal, and a nested settle() during the outcome may already delete the hop.
        const CURLcode code = message->data.result;
        Transfer *owner = hop->owner;
        const QByteArray error(hop->error);
        // Let go of first: the outcome may start the next hop or delete the transfer.
        hop->owner = nullptr;
        m_retired.push_back(hop);
        if (owner)
            Hop::done(owner, code, error.constData());
    }
}

} // namespace velok::net::detail
