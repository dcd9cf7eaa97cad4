#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/result.h"

namespace velok::net {

using Headers = QList<std::pair<QByteArray, QByteArray>>;

// Every value of a header, names compared without case.
QList<QByteArray> header_values(const Headers &headers, const QByteArray &name);
std::optional<QByteArray> header_value(const Headers &headers, const QByteArray &name);
// Drops every value of a header, names compared without case.
void remove_header(Headers &headers, const QByteArray &name);

// Same scheme, host and port (the scheme's own port when none is written).
bool same_origin(const QUrl &a, const QUrl &b);

enum class Redirects {
    none, // a 3xx is the answer
    follow, // at most 10 in a row, never from https to http
};
inline constexpr int k_max_redirects = 10;

struct Request
{
    QByteArray method = "GET";
    QUrl url;
    Headers headers; // to every address asked
    Headers credentials; // only to the origin of `url`, never to one a redirect leads to
    QByteArray body;
    Redirects redirects = Redirects::none;
    // Before each redirect is followed, with where it leads: may change the headers the next
    // address gets, or refuse to go there (false), which makes the redirect itself the answer.
    std::function<bool(const QUrl &to, Headers &headers)> on_redirect;
    // For the whole exchange, redirects included; none: no limit.
    std::optional<std::chrono::milliseconds> limit;
    // How long the server may send nothing (while the receiver is not paused).
    std::optional<std::chrono::milliseconds> idle_limit;
    // How long making the connection to each address may take; none: libcurl's own limit.
    std::optional<std::chrono::milliseconds> connect_limit;
};

enum class Failure {
    none,
    send, // before the head: address, connection, name resolution, TLS, a connection lost
    redirect, // a redirect that may not be followed, or more than 10 in a row
    body, // the body broke off after the head, or its framing is broken
    timeout, // the time limit ran out
    write, // a download's file could not be written
};

namespace detail {
struct Hop;
}
class CurlLoadWait;

// One HTTP/1.1 exchange, driven by the event loop of the thread that started it (libcurl's
// multi interface under socket notifiers and a timer). No cookies, cache or compression unless
// the caller's headers ask for them; https checks the certificate against the system's
// authorities. Nothing is signalled from `start`; signals come from the event loop. The first
// request of the process is made once libcurl has loaded, without holding the thread meanwhile.
//
// The body is read only as fast as the receivers of `bodyPiece` take it, in pieces of at most
// `k_piece_limit`: a receiver that cannot take more calls `pause`, the connection is then not
// read until `resume`, and the server waits instead of memory filling up.
class Transfer : public QObject
{
    Q_OBJECT
public:
    static constexpr qsizetype k_piece_limit = 16 * 1024;

    explicit Transfer(Request request, QObject *parent = nullptr);
    ~Transfer() override;

    // Fails at once for an address that cannot be asked (not absolute http or https).
    core::Result<void> start();
    // No signal after this.
    void stop();
    void pause();
    void resume();

    // The address being asked now (after redirects).
    const QUrl &url() const { return m_url; }
    int status() const { return m_status; }
    // The fields of the answer's head, names as the server spelled them.
    const Headers &head() const { return m_head; }
    // Body bytes handed on so far, and how many the head announced (-1: unknown).
    qint64 received() const { return m_received; }
    qint64 expected() const { return m_expected; }
    Failure failure() const { return m_failure; }
    // What the network layer said about the failure ("Connection refused").
    const QString &failure_detail() const { return m_detail; }

signals:
    void headReceived(int status);
    void bodyPiece(const QByteArray &piece);
    // Once: after the whole body, or after a failure (`failure` tells which).
    void ended();

private:
    friend struct detail::Hop;

    bool open_hop();
    bool on_head();
    void on_done(int code, const char *error);
    void follow_redirect();
    void fail(Failure kind, QString detail);
    void close_hop();
    void touch();

    Request m_request;
    QUrl m_url;
    QUrl m_origin;
    std::chrono::steady_clock::time_point m_deadline;
    detail::Hop *m_hop = nullptr;
    std::unique_ptr<CurlLoadWait> m_library; // while the first request waits for libcurl
    QTimer m_idle;
    int m_redirects = 0;
    int m_status = 0;
    Headers m_head;
    std::optional<QByteArray> m_location; // of a redirect being followed
    bool m_got_head = false;
    bool m_stopped = false;
    bool m_paused = false;
    qint64 m_received = 0;
    qint64 m_expected = -1;
    Failure m_failure = Failure::none;
    QString m_detail;
};

// Makes every later request of this process take the certificate (PEM) as an authority
// besides the system's, as a test server's own certificate needs.
void add_trusted_authority(const QByteArray &pem);

} // namespace velok::net
