/*
 * Carries out one HTTP/1.1 request over a plain or TLS socket and passes the response on through
 * signals while it arrives. start() checks the URL and queues send(), which opens a new socket for
 * the first address and again for each redirect; on_connected() writes the request. Incoming bytes
 * collect in m_in, and parse() consumes them, first the head, then the body by the framing that
 * m_phase names. The call ends with bodyEnded or failed, or silently after stop(). Handlers may
 * delete the object from a signal, so members are touched afterwards only behind a QPointer check.
 */
#include "agent/http_call.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace velok::agent {

namespace {

// A head longer than this is no server's; the limit keeps a broken one from filling memory.
constexpr qsizetype k_head_limit = 64 * 1024;
// A chunk-size line or a trailer line.
constexpr qsizetype k_line_limit = 4 * 1024;

bool is_redirect(int status)
{
    // Other 3xx codes, such as 304, are handed on as ordinary responses.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int default_port(const QUrl &url)
{
    return url.scheme() == QLatin1String("https") ? 443 : 80;
}

bool same_origin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host() == b.host()
        && a.port(default_port(a)) == b.port(default_port(b));
}

std::string url_text(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded).toStdString();
}

QByteArray host_field(const QUrl &url)
{
    // QUrl gives an IPv6 host without its brackets, and a colon inside the host reveals one: "::1"
    // with port 8080 becomes "[::1]:8080". The scheme's default port is left out.
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = url.port(default_port(url));
    if (port != default_port(url))
        host += ':' + QByteArray::number(port);
    return host;
}

QByteArray request_target(const QUrl &url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

// Fields keep their order, and value() returns the first of several with the same name. It returns
// an empty array for a missing field too, so has() is needed to tell missing from empty. Both
// expect the name in lower case.
struct Head
{
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> fields; // names in lower case

    QByteArray value(const QByteArray &name) const
    {
        for (const auto &[n, v] : fields)
            if (n == name)
                return v;
        return {};
    }
    bool has(const QByteArray &name) const
    {
        for (const auto &field : fields)
            if (field.first == name)
                return true;
        return false;
    }
};

// The status line and the fields; false for what is not an HTTP/1 head.
bool read_head(const QByteArray &text, Head &head)
{
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty())
        return false;
    const QByteArray status_line = lines.front().trimmed();
    if (!status_line.startsWith("HTTP/1."))
        return false;
    const QList<QByteArray> parts = status_line.split(' ');
    bool ok = false;
    // "HTTP/1.1 200 OK" splits into three parts and the second is the status; the reason phrase is
    // not needed. `ok` stays false when there is no second part.
    head.status = parts.size() >= 2 ? parts[1].toInt(&ok) : 0;
    if (!ok || head.status < 100 || head.status > 999)
        return false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        // Refuses a line without a colon as well as one with an empty name.
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        head.fields.append({ line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed() });
    }
    return true;
}

} // namespace

HttpCall::HttpCall(Request request, QObject *parent)
    : QObject(parent)
    , m_request(std::move(request))
{ }

HttpCall::~HttpCall()
{
    stop();
}

core::Result<void> HttpCall::start()
{
    // An error returned from here is the whole answer: nothing has been queued, so no signal
    // follows.
    const QString text = QString::fromStdString(m_request.url);
    const QUrl url(text, QUrl::StrictMode);
    if (text.isEmpty() || !url.isValid() || url.isRelative())
        return core::fail("builder error");
    const QString scheme = url.scheme();
    if (url.host().isEmpty()
        || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return core::fail("builder error for url (" + url_text(url) + ")");
    // m_url moves along with redirects. m_origin keeps the first address, against which
    // on_connected() decides whether the bearer token may go out.
    m_url = url;
    m_origin = url;
    // The first signal comes from the event loop, as every later one does.
    QTimer::singleShot(0, this, [this] {
        // stop() may have been called between start() and this turn of the event loop; then
        // nothing is sent. The timer is bound to this object, so deleting it cancels the send.
        if (!m_stopped)
            send();
    });
    return {};
}

void HttpCall::stop()
{
    // Set before the socket goes, so that nothing emits from here on. No method in these
    // definitions clears it again.
    m_stopped = true;
    drop_socket();
}

// The address is the current one, so after a redirect the text names the hop that failed and not
// the one first asked for.
std::string HttpCall::failure_text(Failure kind) const
{
    switch (kind) {
    case Failure::send:
        return "error sending request for url (" + url_text(m_url) + ")";
    case Failure::redirect:
        return "error following redirect for url (" + url_text(m_url) + ")";
    case Failure::body:
        return "error decoding response body";
    }
    return {};
}

void HttpCall::send()
{
    // Each hop starts with clean parser state; bytes left over from a redirect's own body must not
    // be read as the next head.
    m_head = false;
    m_phase = Phase::head;
    m_in.clear();
    m_left = 0;
    const bool tls = m_url.scheme() == QLatin1String("https");
    QTcpSocket *socket = nullptr;
    if (tls) {
        auto *ssl = new QSslSocket(this);
        QSslConfiguration config = ssl->sslConfiguration();
        // Only HTTP/1.1 is offered in the TLS handshake, because the parser here cannot read
        // HTTP/2 frames.
        config.setAllowedNextProtocols({ QByteArrayLiteral("http/1.1") });
        ssl->setSslConfiguration(config);
        connect(ssl, &QSslSocket::encrypted, this, &HttpCall::on_connected);
        connect(ssl, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            // The errors are recorded, not ignored, so the handshake still fails. The first one
            // says more than the general socket error that follows, and the error handler below
            // prefers it.
            if (!errors.isEmpty())
                m_detail = errors.front().errorString();
        });
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        connect(socket, &QTcpSocket::connected, this, &HttpCall::on_connected);
    }
    // Set before connecting, since the handlers treat a null m_socket as a call that is already
    // over.
    m_socket = socket;
    m_detail.clear();
    // A bounded buffer holds a fast server back: when it is full, the socket stops reading from
    // the network until readAll() empties it.
    socket->setReadBufferSize(k_read_buffer);
    connect(socket, &QIODevice::readyRead, this, &HttpCall::on_ready_read);
    connect(socket, &QAbstractSocket::disconnected, this, [this] { on_closed({}); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        // The peer's close is the end of a body read to the close; `disconnected` follows.
        if (e == QAbstractSocket::RemoteHostClosedError || !m_socket)
            return;
        // Both an error and `disconnected` can arrive for one failure. on_closed() clears m_socket
        // when it ends the call, so the second finds nothing to do.
        on_closed(m_detail.isEmpty() ? m_socket->errorString() : m_detail);
    });
    const QString host = m_url.host(QUrl::FullyEncoded);
    const quint16 port = quint16(m_url.port(default_port(m_url)));
    if (tls)
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(host, port);
    else
        socket->connectToHost(host, port);
}

void HttpCall::on_connected()
{
    if (!m_socket)
        return;
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const bool post = m_request.method == "POST";
    QByteArray head = (post ? "POST " : "GET ") + request_target(m_url) + " HTTP/1.1\r\n";
    head += "Host: " + host_field(m_url) + "\r\n";
    head += "User-Agent: Mozilla/5.0\r\nAccept: */*\r\n";
    // Asked for plainly, the body arrives as the server writes it, piece by piece.
    head += "Accept-Encoding: identity\r\nConnection: close\r\n";
    // After a redirect to another scheme, host or port the token is left out, so it does not reach
    // a server it was not meant for.
    if (!m_request.bearer.empty() && same_origin(m_url, m_origin))
        head += "Authorization: Bearer " + QByteArray::fromStdString(m_request.bearer) + "\r\n";
    if (post) {
        if (!m_request.content_type.isEmpty())
            head += "Content-Type: " + m_request.content_type + "\r\n";
        // Sent for an empty body too, so the server knows that none follows.
        head += "Content-Length: " + QByteArray::number(m_request.body.size()) + "\r\n";
    }
    head += "\r\n";
    m_socket->write(post ? head + m_request.body : head);
}

void HttpCall::on_ready_read()
{
    if (!m_socket)
        return;
    // At most the read buffer's bound: the socket reads on only once this is handed on.
    m_in += m_socket->readAll();
    parse();
}

void HttpCall::on_closed(const QString &detail)
{
    if (!m_socket)
        return;
    // The last bytes may arrive together with the close and complete the body, so they are parsed
    // before the close is judged. If parse() returns false, the call has already ended or moved on
    // to another address.
    if (m_socket->bytesAvailable() > 0)
        m_in += m_socket->readAll();
    if (!parse())
        return;
    const QString why = detail.isEmpty() ? QStringLiteral("connection closed") : detail;
    // The phase gives the close its meaning. Without a head the request failed; a body with no
    // declared length ends here normally; any other body is cut short, as when 7 of 10 declared
    // bytes came.
    if (!m_head) {
        drop_socket();
        fail(Failure::send, why);
    } else if (m_phase == Phase::to_close) {
        drop_socket();
        m_phase = Phase::done;
        if (!m_stopped)
            emit bodyEnded();
    } else {
        drop_socket();
        fail(Failure::body, why);
    }
}

// Returns true while the call goes on and waits for more bytes. False means it ended, was stopped,
// was redirected or was deleted, and the caller must then touch no member.
bool HttpCall::parse()
{
    while (!m_head) {
        if (!parse_head())
            return false;
        if (!m_socket)
            return false;
        if (!m_head)
            return true; // the rest of the head is still to come
    }
    QByteArray out;
    const bool going = parse_body(out);
    // A handler of bodyPiece may delete this object, and the pointer then turns null. The bytes
    // decoded before a framing error are still handed on ahead of the failure.
    QPointer<HttpCall> self(this);
    if (!out.isEmpty() && !m_stopped)
        emit bodyPiece(out);
    if (!self || m_stopped || !m_socket)
        return false;
    if (!going) {
        drop_socket();
        fail(Failure::body, QStringLiteral("malformed body framing"));
        return false;
    }
    if (m_phase == Phase::done) {
        // The socket is dropped before the last signal, so its own `disconnected` cannot report an
        // end a second time.
        drop_socket();
        emit bodyEnded();
        return false;
    }
    return true;
}

// Reads one head if it is all here. Informational heads are skipped; a redirect moves on.
bool HttpCall::parse_head()
{
    const qsizetype end = m_in.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_in.size() > k_head_limit) {
            drop_socket();
            fail(Failure::send, QStringLiteral("response head too long"));
            return false;
        }
        return true;
    }
    Head head;
    const bool ok = read_head(m_in.left(end), head);
    // The four bytes are the blank line. What remains in m_in already belongs to what follows the
    // head.
    m_in.remove(0, end + 4);
    if (!ok) {
        drop_socket();
        fail(Failure::send, QStringLiteral("invalid HTTP response"));
        return false;
    }
    if (head.status < 200)
        return true; // 100 Continue and the like: the real head follows
    // A redirect status without a Location has nowhere to go and is passed on as a normal
    // response.
    if (is_redirect(head.status) && head.has("location")) {
        follow_redirect(head.status, head.value("location"));
        return false;
    }
    m_head = true;
    const QByteArray coding = head.value("transfer-encoding").toLower();
    // The order matters: these statuses have no body whatever their fields say, and chunked
    // framing overrides a Content-Length sent beside it. With neither field the body runs until
    // the server closes.
    if (m_request.method == "HEAD" || head.status == 204 || head.status == 304) {
        m_phase = Phase::done;
    } else if (coding.contains("chunked")) {
        m_phase = Phase::chunk_size;
    } else if (head.has("content-length")) {
        bool number = false;
        m_left = head.value("content-length").toLongLong(&number);
        if (!number || m_left < 0) {
            drop_socket();
            fail(Failure::send, QStringLiteral("invalid Content-Length"));
            return false;
        }
        // A length of zero is finished at once, so bodyEnded follows the head without any
        // bodyPiece.
        m_phase = m_left == 0 ? Phase::done : Phase::sized;
    } else {
        m_phase = Phase::to_close;
    }
    // The handler may stop or delete the call on seeing the status. The result then keeps parse()
    // from going on to the body.
    QPointer<HttpCall> self(this);
    if (!m_stopped)
        emit headReceived(head.status);
    return self && !m_stopped;
}

// Moves the body's bytes from what arrived into `out`, across the chunked framing; false when
// the framing is broken.
bool HttpCall::parse_body(QByteArray &out)
{
    // Bytes are consumed by moving `pos` and cut from m_in once at the end. A line that is not yet
    // complete leaves `pos` where it was and is read again with the next bytes.
    qsizetype pos = 0;
    const auto line = [&](QByteArray &text) -> int { // 1: a line, 0: not yet, -1: too long
        const qsizetype eol = m_in.indexOf("\r\n", pos);
        if (eol < 0)
            return m_in.size() - pos > k_line_limit ? -1 : 0;
        text = m_in.mid(pos, eol - pos);
        pos = eol + 2;
        return 1;
    };
    bool good = true;
    bool wait = false; // the rest of a line is still to come
    while (good && !wait && pos < m_in.size() && m_phase != Phase::done) {
        switch (m_phase) {
        case Phase::chunk_size: {
            QByteArray text;
            const int got = line(text);
            if (got <= 0) {
                good = got == 0;
                wait = true;
                break;
            }
            // A chunk extension after the semicolon is dropped: "1a;x=y" leaves "1a", read as
            // hexadecimal 26.
            const qsizetype ext = text.indexOf(';');
            bool number = false;
            const QByteArray digits = (ext < 0 ? text : text.left(ext)).trimmed();
            m_left = digits.toLongLong(&number, 16);
            if (!number || m_left < 0 || digits.isEmpty()) {
                good = false;
                break;
            }
            // A chunk of size zero marks the end of the data; only trailer lines can follow it.
            m_phase = m_left == 0 ? Phase::trailer : Phase::chunk_data;
            break;
        }
        case Phase::chunk_data:
        case Phase::sized:
        case Phase::to_close: {
            // At most m_left bytes are taken. With 26 expected and 10 here, 10 go out and 16
            // remain for the next round. A body read to the close has no count and takes
            // everything.
            const qsizetype n = m_phase == Phase::to_close
                ? m_in.size() - pos
                : qsizetype(std::min<qint64>(m_left, m_in.size() - pos));
            out.append(m_in.constData() + pos, n);
            pos += n;
            if (m_phase == Phase::to_close)
                break;
            m_left -= n;
            // A sized body is complete here, while a chunk still has its closing line break to
            // come.
            if (m_left == 0)
                m_phase = m_phase == Phase::sized ? Phase::done : Phase::chunk_end;
            break;
        }
        case Phase::chunk_end: {
            // The two bytes may be split between reads, so neither is judged until both are here.
            if (m_in.size() - pos < 2) {
                wait = true;
                break;
            }
            if (m_in[pos] != '\r' || m_in[pos + 1] != '\n') {
                good = false;
                break;
            }
            pos += 2;
            m_phase = Phase::chunk_size;
            break;
        }
        case Phase::trailer: {
            QByteArray text;
            const int got = line(text);
            if (got <= 0) {
                good = got == 0;
                wait = true;
                break;
            }
            // Trailer fields are read past and dropped; the empty line after them ends the body.
            if (text.isEmpty())
                m_phase = Phase::done;
            break;
        }
        case Phase::head:
        case Phase::done:
            break;
        }
    }
    m_in.remove(0, pos);
    return good;
}

void HttpCall::follow_redirect(int status, const QByteArray &location)
{
    const QUrl target = m_url.resolved(QUrl::fromEncoded(location));
    const bool downgrade
        = m_url.scheme() == QLatin1String("https") && target.scheme() == QLatin1String("http");
    const bool usable = target.isValid() && !target.host().isEmpty()
        && (target.scheme() == QLatin1String("http") || target.scheme() == QLatin1String("https"));
    drop_socket();
    // Set before the checks, so that the failure text names the refused target. Ten redirects are
    // followed; the eleventh fails.
    m_url = target;
    if (!usable || downgrade || m_redirects >= 10) {
        fail(Failure::redirect,
            downgrade ? QStringLiteral("redirect from https to http") : QStringLiteral("redirect"));
        return;
    }
    ++m_redirects;
    // As browsers do: 303, and 301 or 302 after a POST, ask the new address with GET.
    if (status == 303 || ((status == 301 || status == 302) && m_request.method == "POST")) {
        // The request itself is changed, so later hops stay GET as well. With 307 and 308 the
        // method and body are sent again unchanged.
        m_request.method = "GET";
        m_request.body.clear();
        m_request.content_type.clear();
    }
    send();
}

void HttpCall::drop_socket()
{
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    // Cleared before abort(), and the connections are cut too, so that closing does not lead back
    // into on_closed(). Deletion is deferred because this often runs inside one of the socket's
    // own signals.
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void HttpCall::fail(Failure kind, QString detail)
{
    // The detail is stored before the signal, so a handler can already read it. The emit comes
    // last because the handler may delete this object.
    m_detail = std::move(detail);
    if (!m_stopped)
        emit failed(kind);
}

} // namespace velok::agent
