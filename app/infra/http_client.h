#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

#include "net/transfer.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// One answer, read whole; or the reason no answer came.
struct HttpReply
{
    int status = 0;
    QByteArray reason; // the standard phrase of the status ("Bad Request")
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::optional<QString> error; // set when no answer came (connection, time-out)
    bool timed_out = false;

    bool answered() const { return !error; }
    // Every value of a header (names compared without case); "set-cookie" lines one by one.
    QList<QByteArray> header_values(const QByteArray &name) const;
};

// "error: " + the client's text, or the status and its phrase ("200 OK").
QString http_outcome_text(const HttpReply &reply);

// The infrastructure requests on the program's HTTP client: a total time limit per request
// (30 s unless a request sets its own), the program's user agent once the UI has reported it,
// no cookies but a "Cookie" header the caller sets, and the default "Accept: */*". Redirects
// are followed (at most 10, never from https to http) unless the request asks for
// `QNetworkRequest::ManualRedirectPolicy`; its "Authorization", "Cookie" and "Mirelo-Hash" go
// only to the origin asked first. Made for each use and used on one thread only.
class HttpClient
{
public:
    HttpClient(QByteArray user_agent, std::chrono::milliseconds limit);

    QCoro::Task<HttpReply> send(QNetworkRequest request, QByteArray method, QByteArray body = {},
        std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // The request as this client sends it, for callers that stream an answer themselves.
    net::Request request(const QNetworkRequest &request, QByteArray method, QByteArray body) const;
    const QByteArray &user_agent() const { return m_user_agent; }
    std::chrono::milliseconds limit() const { return m_limit; }

private:
    QByteArray m_user_agent;
    std::chrono::milliseconds m_limit;
};

inline constexpr std::chrono::milliseconds k_http_limit { 30'000 };

// A new client with the stored user agent; an agent that is no valid header value is left out,
// the time limit stays.
HttpClient http_client(host::AppHost &app);

} // namespace velok::infra
