#include "e2e/page_driver.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringList>
#include <QTcpServer>
#include <QTimer>

#include "support/temp_folder.h"

namespace velok::test {

int free_local_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

namespace {

// The debugger address of the first page whose URL contains `url_part`, other than `taken`.
std::optional<QString> page_socket_url(int port, const QString &url_part, const QStringList &taken)
{
    QNetworkAccessManager net;
    QNetworkReply *reply
        = net.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json").arg(port))));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(3000, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError)
        return std::nullopt;
    const json list = json::parse(reply->readAll().toStdString(), nullptr, false);
    if (!list.is_array())
        return std::nullopt;
    for (const json &page : list) {
        const QString url = QString::fromStdString(page.value("url", std::string()));
        if (page.value("type", std::string()) != "page" || !url.contains(url_part)
            || !page.contains("webSocketDebuggerUrl"))
            continue;
        const QString address
            = QString::fromStdString(page["webSocketDebuggerUrl"].get<std::string>());
        if (!taken.contains(address))
            return address;
    }
    return std::nullopt;
}

} // namespace

bool PageDriver::connect(int port, const QString &url_part, int timeout_ms,
    const std::vector<const PageDriver *> &others)
{
    QStringList taken;
    for (const PageDriver *other : others)
        taken.push_back(other->m_address);
    std::optional<QString> address;
    wait_until(
        [&] {
            address = page_socket_url(port, url_part, taken);
            return address.has_value();
        },
        timeout_ms);
    if (!address) {
        m_error = "no page with " + url_part.toStdString();
        return false;
    }
    QObject::connect(
        &m_socket, &QWebSocket::textMessageReceived, &m_socket, [this](const QString &text) {
            json message = json::parse(text.toStdString(), nullptr, false);
            if (!message.is_object() || !message.contains("id")
                || !message["id"].is_number_integer())
                return; // events of the page
            const int id = message["id"].get<int>();
            m_replies[id] = std::move(message);
        });
    m_address = *address;
    m_socket.open(QUrl(*address));
    return wait_until([this] { return m_socket.state() == QAbstractSocket::ConnectedState; });
}

std::optional<json> PageDriver::call(const std::string &method, const json &params, int timeout_ms)
{
    const int id = ++m_next_id;
    const json message { { "id", id }, { "method", method }, { "params", params } };
    m_socket.sendTextMessage(QString::fromStdString(message.dump()));
    if (!wait_until([&] { return m_replies.count(id) > 0; }, timeout_ms)) {
        m_error = "no answer to " + method;
        return std::nullopt;
    }
    json reply = std::move(m_replies[id]);
    m_replies.erase(id);
    if (reply.contains("error") || !reply.contains("result")) {
        m_error = reply.dump();
        return std::nullopt;
    }
    return reply["result"];
}

std::optional<json> PageDriver::eval(const QString &expression, int timeout_ms)
{
    const std::optional<json> result = call("Runtime.evaluate",
        { { "expression", expression.toStdString() }, { "awaitPromise", true },
            { "returnByValue", true } },
        timeout_ms);
    if (!result) {
        m_error += " (" + expression.toStdString() + ")";
        return std::nullopt;
    }
    if (result->contains("exceptionDetails") || !result->contains("result")) {
        m_error = result->dump();
        return std::nullopt;
    }
    const json &value = (*result)["result"];
    return value.contains("value") ? value["value"] : json();
}

bool PageDriver::click(double x, double y)
{
    for (const char *type : { "mousePressed", "mouseReleased" }) {
        if (!call("Input.dispatchMouseEvent",
                { { "type", type }, { "x", x }, { "y", y }, { "button", "left" },
                    { "buttons", std::string(type) == "mousePressed" ? 1 : 0 },
                    { "clickCount", 1 } }))
            return false;
    }
    return true;
}

bool PageDriver::wait_for(const QString &expression, int timeout_ms)
{
    return wait_until(
        [&] {
            std::optional<json> v = eval(expression, 3000);
            return v && *v == json(true);
        },
        timeout_ms);
}

} // namespace velok::test
