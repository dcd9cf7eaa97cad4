/*
 * Carries out an HTTP exchange as a chain of hops, with a fresh libcurl handle for each address
 * asked. Opening a hop hands it to the driver; libcurl then passes head lines and body pieces to
 * the hop's static callbacks, which forward them to the owning Transfer, and the result arrives
 * through on_done. A redirect to be followed is cut off at the end of its head, after which the
 * next hop is opened. Receivers may stop or delete the Transfer inside a signal, so the code after
 * an emit checks for that or touches nothing more.
 */
#include "net/transfer.h"

#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/curl_api.h"
#include "net/driver.h"

namespace velok::net {

namespace {

using Clock = std::chrono::steady_clock;

// A head longer than this is no server's; the bound keeps a broken one from filling memory.
constexpr qsizetype k_head_limit = 64 * 1024;

constexpr const char *k_not_made = "the request could not be made";

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int default_port(const QUrl &url)
{
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}

bool web_address(const QUrl &url)
{
    return url.isValid() && !url.isRelative() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

bool has_header(const Headers &headers, const QByteArray &name)
{
    return header_value(headers, name).has_value();
}

// Transfers may live on several threads, so the list is read and extended only under its mutex.
struct Authorities
{
    std::mutex mutex;
    QList<QByteArray> pems;
};

Authorities &authorities()
{
    static Authorities a;
    return a;
}

CURLcode add_authorities(CURL *, void *context, void *)
{
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(context));
    Authorities &a = authorities();
    std::lock_guard lock(a.mutex);
    // The BIO reads straight from the bytes of pem without copying them, so the lock is held for
    // the whole loop. One certificate is read from each text.
    for (const QByteArray &pem : a.pems) {
        BIO *bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        if (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            // The store holds a reference of its own; without this call ours would leak.
            X509_free(cert);
        }
        BIO_free(bio);
    }
    // OpenSSL keeps its error queue per thread, and an entry left here could make a later TLS call
    // look failed.
    ERR_clear_error(); // one already in the store is no failure
    return CURLE_OK;
}

bool extra_authorities()
{
    Authorities &a = authorities();
    std::lock_guard lock(a.mutex);
    return !a.pems.isEmpty();
}

// In the words the callers have shown so far.
QString describe(CURLcode code, const char *error, const QUrl &url)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        return QStringLiteral("Connection refused");
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("Host ") + url.host() + QStringLiteral(" not found");
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("operation timed out");
    case CURLE_GOT_NOTHING:
        return QStringLiteral("Connection closed");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
        return QStringLiteral("SSL handshake failed: ") + QString::fromUtf8(error);
    default:
        // The buffer stays empty when libcurl has no detail to give; the general text for the code
        // is used then.
        return *error ? QString::fromUtf8(error)
                      : QString::fromUtf8(curl_api().easy_strerror(code));
    }
}

} // namespace

void remove_header(Headers &headers, const QByteArray &name)
{
    headers.removeIf(
        [&name](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

bool same_origin(const QUrl &a, const QUrl &b)
{
    // An http url without a port matches one that writes port 80, since both sides come to 80.
    return a.scheme() == b.scheme() && a.host() == b.host()
        && a.port(default_port(a)) == b.port(default_port(b));
}

QList<QByteArray> header_values(const Headers &headers, const QByteArray &name)
{
    QList<QByteArray> values;
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    return values;
}

std::optional<QByteArray> header_value(const Headers &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

void add_trusted_authority(const QByteArray &pem)
{
    Authorities &a = authorities();
    std::lock_guard lock(a.mutex);
    a.pems.append(pem);
}

namespace detail {

// Called by libcurl for each line of a head. Any return value other than the length makes libcurl
// abort the hop, which is how an oversized head, a followed redirect or a stopped transfer ends
// it.
size_t Hop::on_header(char *data, size_t size, size_t count, void *self)
{
    auto *hop = static_cast<Hop *>(self);
    Transfer *t = hop->owner;
    const size_t length = size * count;
    if (!t)
        return 0;
    t->touch();
    const QByteArray line = QByteArray(data, qsizetype(length)).trimmed();
    if (line.startsWith("HTTP/")) {
        // Each head starts over: an informational one is followed by the real one.
        const QList<QByteArray> parts = line.split(' ');
        // "HTTP/1.1 404 Not Found" splits at the spaces, and part 1 gives 404. A missing or
        // unreadable number gives 0.
        t->m_status = parts.value(1).toInt();
        t->m_head.clear();
        return length;
    }
    if (!line.isEmpty()) {
        const qsizetype colon = line.indexOf(':');
        // Only the first colon separates, so "Location: /a:b" gives the name "Location" and the
        // value "/a:b". A line with no colon, or nothing before it, is dropped.
        if (colon > 0)
            t->m_head.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
        return length;
    }
    // The empty line closes a head. After a 100 the hop simply goes on to the next head; from 200
    // up, on_head decides whether it continues.
    if (t->m_status < 200)
        return length;
    return t->on_head() ? length : 0;
}

size_t Hop::on_write(char *data, size_t size, size_t count, void *self)
{
    auto *hop = static_cast<Hop *>(self);
    Transfer *t = hop->owner;
    const size_t length = size * count;
    if (!t)
        return 0;
    // libcurl keeps a refused piece and delivers it again once the hop is unpaused, so it is
    // neither counted nor signalled here.
    if (t->m_paused) {
        hop->held = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t->touch();
    // Counted before the signal, so that a receiver calling received() sees a total that includes
    // this piece.
    t->m_received += qint64(length);
    emit t->bodyPiece(QByteArray(data, qsizetype(length)));
    // A receiver that stopped the transfer or deleted it has let go of the hop.
    return hop->owner ? length : 0;
}

void Hop::done(Transfer *owner, CURLcode code, const char *error)
{
    // Cleared before on_done, which may open the next hop and set m_hop anew, or signal a receiver
    // that deletes the owner. Nothing may touch the owner after that call.
    owner->m_hop = nullptr;
    owner->on_done(int(code), error);
}

} // namespace detail

Transfer::Transfer(Request request, QObject *parent)
    : QObject(parent)
    , m_request(std::move(request))
{
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        // The hop goes first, so libcurl cannot report on it after the failure has been signalled.
        close_hop();
        fail(Failure::timeout, QStringLiteral("operation timed out"));
    });
}

void Transfer::touch()
{
    if (m_request.idle_limit && !m_paused)
        m_idle.start(*m_request.idle_limit);
}

Transfer::~Transfer()
{
    stop();
}

core::Result<void> Transfer::start()
{
    if (!web_address(m_request.url))
        return core::fail("not an http or https address");
    m_url = m_request.url;
    // Stays at the first address while m_url moves with the redirects; open_hop compares the two
    // to decide about credentials.
    m_origin = m_url;
    // Set once, before any wait for libcurl to load, so loading and every redirect draw on the
    // same time.
    if (m_request.limit)
        m_deadline = Clock::now() + *m_request.limit;
    if (!curl_loaded()) {
        m_library = std::make_unique<CurlLoadWait>(this, [this] {
            m_library.reset();
            // start has already returned success by now, so a failure can only be told through the
            // ended signal.
            if (!open_hop())
                fail(Failure::send, QString::fromLatin1(k_not_made));
        });
        return {};
    }
    if (!open_hop())
        return core::fail(k_not_made);
    return {};
}

void Transfer::stop()
{
    // Nothing sets this back. on_head and on_done read it to stay silent when stop was called from
    // inside a receiver.
    m_stopped = true;
    m_library.reset();
    m_idle.stop();
    close_hop();
}

void Transfer::pause()
{
    m_paused = true;
    // While paused, silence is the receiver's doing and not the server's. touch also leaves the
    // timer alone until m_paused is cleared.
    m_idle.stop();
}

void Transfer::resume()
{
    m_paused = false;
    touch();
    if (m_hop)
        detail::Driver::here().unpause(m_hop);
}

void Transfer::close_hop()
{
    if (!m_hop)
        return;
    detail::Hop *hop = m_hop;
    m_hop = nullptr;
    // Retired and not deleted here: this can run inside one of the hop's own callbacks, and
    // on_write still reads hop->owner after its signal.
    detail::Driver::here().retire(hop);
}

bool Transfer::open_hop()
{
    auto *hop = new detail::Hop;
    hop->owner = this;
    CURL *e = hop->easy = curl_api().easy_init();
    // What the last hop learned is dropped, so its status or Location cannot be taken for the new
    // one's. The redirect count, the deadline and the changed request carry over.
    m_status = 0;
    m_head.clear();
    m_location.reset();
    m_got_head = false;
    curl_api().easy_setopt(e, CURLOPT_URL, m_url.toEncoded().constData());
    curl_api().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_api().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_api().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_api().easy_setopt(e, CURLOPT_PROXY, ""); // the environment's proxy settings are not ours
    // Bounds a body piece, which is what keeps the promise of k_piece_limit to the receivers.
    curl_api().easy_setopt(e, CURLOPT_BUFFERSIZE, long(k_piece_limit));
    // libcurl writes into this buffer for as long as the handle is in use, so it lives in the hop.
    curl_api().easy_setopt(e, CURLOPT_ERRORBUFFER, hop->error);
    curl_api().easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::Hop::on_header);
    curl_api().easy_setopt(e, CURLOPT_HEADERDATA, hop);
    curl_api().easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::Hop::on_write);
    curl_api().easy_setopt(e, CURLOPT_WRITEDATA, hop);
    curl_api().easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    if (extra_authorities())
        curl_api().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_authorities);
    if (m_request.limit) {
        // Each hop gets only what remains: with a limit of 30 s and 12 s spent on the first
        // address, the second gets 18000 ms.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now());
        // libcurl reads 0 as no limit at all, so a deadline already reached, or passed, becomes 1
        // ms and times out.
        curl_api().easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max<qint64>(1, left.count())));
    }
    if (m_request.connect_limit)
        curl_api().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
            long(std::max<qint64>(1, m_request.connect_limit->count())));

    const QByteArray &method = m_request.method;
    // libcurl does not copy POSTFIELDS. The hop holds the body itself, so the bytes last even when
    // follow_redirect clears the request's body.
    hop->body = m_request.body;
    if (method == "GET") {
        curl_api().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_api().easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (method != "POST")
            curl_api().easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.constData());
        // POSTFIELDS makes the request a POST, and the custom name set above then replaces the
        // word: a PUT with a body goes out as PUT. A DELETE without a body skips this and sends
        // none.
        if (method == "POST" || !hop->body.isEmpty()) {
            curl_api().easy_setopt(e, CURLOPT_POSTFIELDS, hop->body.constData());
            // The size is given outright because libcurl would otherwise measure the body up to
            // its first zero byte.
            curl_api().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop->body.size()));
        }
    }

    Headers headers = m_request.headers;
    // Decided anew for each hop against the first address, and added to a local copy:
    // m_request.headers never holds the credentials, so they cannot travel on with it or reach
    // on_redirect.
    if (same_origin(m_url, m_origin))
        headers += m_request.credentials;
    const bool with_body = method != "GET" && method != "HEAD";
    for (const auto &[name, value] : headers)
        hop->headers = curl_api().slist_append(hop->headers, (name + ": " + value).constData());
    // libcurl's own defaults that no caller asked for: a form type for every body, and a wait
    // for "100 Continue" before a large one.
    if (with_body && !has_header(headers, "Content-Type"))
        hop->headers = curl_api().slist_append(hop->headers, "Content-Type:");
    // A name with a colon and no value tells libcurl to leave out the header it would add by
    // itself.
    hop->headers = curl_api().slist_append(hop->headers, "Expect:");
    curl_api().easy_setopt(e, CURLOPT_HTTPHEADER, hop->headers);

    // Set before the hop is added, so that close_hop can find and retire it if the driver refuses
    // it.
    m_hop = hop;
    // Starts the idle time now, so a server that never answers at all runs into it too.
    touch();
    if (!detail::Driver::here().add(hop)) {
        close_hop();
        return false;
    }
    return true;
}

// Judges a finished head; false ends the hop. With m_location set that means a redirect to follow.
// Without it, as for a head over the limit, m_got_head is still false and on_done reports
// Failure::send.
bool Transfer::on_head()
{
    qsizetype size = 0;
    for (const auto &[name, value] : m_head)
        size += name.size() + value.size();
    if (size > k_head_limit)
        return false;
    if (m_request.redirects == Redirects::follow && is_redirect(m_status)) {
        if (auto location = header_value(m_head, "Location")) {
            // A redirect the caller refuses is the answer; any other hop's body is of no use:
            // the hop ends here and the next one starts.
            const QUrl target = m_url.resolved(QUrl::fromEncoded(*location));
            if (!m_request.on_redirect || m_request.on_redirect(target, m_request.headers)) {
                m_location = *location;
                return false;
            }
        }
    }
    m_got_head = true;
    bool number = false;
    // Missing or not a plain number, such as "5, 5", leaves the length unknown at -1.
    const qint64 length = header_value(m_head, "Content-Length").value_or("").toLongLong(&number);
    m_expected = number ? length : -1;
    // The receiver may delete this object during the signal. The guard is tested first, since
    // m_stopped could not be read then.
    QPointer<Transfer> self(this);
    emit headReceived(m_status);
    return self && !m_stopped;
}

void Transfer::on_done(int result, const char *error)
{
    if (m_stopped)
        return;
    const auto code = CURLcode(result);
    // Cutting off a redirect makes libcurl report an error, so m_location is looked at before the
    // code is judged.
    if (m_location && (code == CURLE_OK || m_status != 0)) {
        follow_redirect();
        return;
    }
    m_idle.stop();
    if (code == CURLE_OK && m_got_head) {
        emit ended();
        return;
    }
    if (code == CURLE_OK) {
        // The connection closed inside the head.
        fail(Failure::send, QStringLiteral("Connection closed"));
        return;
    }
    const QString detail = describe(code, error, m_url);
    // Running out of time is reported as such on either side of the head; other errors are split
    // by whether the head had arrived.
    if (code == CURLE_OPERATION_TIMEDOUT)
        fail(Failure::timeout, detail);
    else
        fail(m_got_head ? Failure::body : Failure::send, detail);
}

void Transfer::follow_redirect()
{
    // A relative Location is resolved against the address just asked: "c" from "/a/b" leads to
    // "/a/c".
    const QUrl target = m_url.resolved(QUrl::fromEncoded(*m_location));
    const bool downgrade
        = m_url.scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http");
    // Moved before the checks, so after a refused redirect url() shows where it led.
    m_url = target;
    // The count is of redirects already followed: the tenth still passes with 9, the eleventh
    // fails with 10.
    if (!web_address(target) || downgrade || m_redirects >= k_max_redirects) {
        fail(Failure::redirect,
            downgrade ? QStringLiteral("redirect from https to http") : QStringLiteral("redirect"));
        return;
    }
    ++m_redirects;
    // As browsers do: 303, and 301 or 302 after a POST, ask the new address with GET.
    if (m_status == 303 || ((m_status == 301 || m_status == 302) && m_request.method == "POST")) {
        m_request.method = "GET";
        m_request.body.clear();
        remove_header(m_request.headers, "Content-Type");
    }
    if (!open_hop())
        fail(Failure::send, QString::fromLatin1(k_not_made));
}

void Transfer::fail(Failure kind, QString detail)
{
    m_idle.stop();
    m_failure = kind;
    m_detail = std::move(detail);
    // Comes last, as a receiver may delete the transfer here; the failure and its detail must
    // already be in place for it to read.
    emit ended();
}

} // namespace velok::net
