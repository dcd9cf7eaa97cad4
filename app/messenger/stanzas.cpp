/*
 * Carries XML stanzas over a WebSocket: writes one as a text frame, reads frames back as parsed
 * elements, and pairs an iq with its reply. Both ways of reading share one loop that turns a
 * timeout, an ended or failed socket and a "close" element into a failure text. An iq exchange
 * writes first, then reads until the reply comes, keeping the other stanzas so that the caller can
 * still handle them. The socket is held by reference across each co_await, so it must outlive the
 * task.
 */
#include "messenger/stanzas.h"

#include "core/text.h"
#include "messenger/protocol.h"
#include "messenger/texts.h"
#include "messenger/timings.h"

namespace velok::messenger {

using namespace std::chrono_literals;

namespace {

// The deadline is a point in time, not a span, so blank frames skipped on the way do not extend
// the wait.
QCoro::Task<core::Result<XmlElement>> read_until(
    MessengerSocket &socket, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto next_event = socket.next(deadline);
        auto event = co_await next_event;
        if (!event)
            co_return core::fail(std::string(k_no_answer));
        if (event->kind == MessengerSocket::Event::ended)
            co_return core::fail(std::string(k_closed));
        if (event->kind == MessengerSocket::Event::failed)
            co_return core::fail(event->text.toStdString());
        const std::string text = event->text.toStdString();
        const std::string_view trimmed = core::trim_white_space(text);
        if (trimmed.empty())
            continue;
        auto element = parse_frame(trimmed);
        if (!element)
            co_return element;
        if (element->local_name() == "close")
            co_return core::fail(std::string(k_closed));
        co_return element;
    }
}

// Without an enclosing stream element each stanza of a WebSocket frame declares its own
// namespace (RFC 7395); servers that stand by it ignore stanzas in no namespace.
XmlElement framed(const XmlElement &element)
{
    const auto name = element.local_name();
    if ((name != "iq" && name != "message" && name != "presence") || element.attr("xmlns"))
        return element;
    XmlElement copy = element;
    copy.attributes.insert(copy.attributes.begin(), { "xmlns", "jabber:client" });
    return copy;
}

} // namespace

QCoro::Task<core::Result<XmlElement>> read_stanza(
    MessengerSocket &socket, std::chrono::milliseconds wait)
{
    auto reading = read_until(socket, std::chrono::steady_clock::now() + wait);
    co_return co_await reading;
}

QCoro::Task<core::Result<void>> write_stanza(MessengerSocket &socket, const XmlElement &element)
{
    QWebSocket &ws = socket.ws();
    if (ws.state() != QAbstractSocket::ConnectedState) {
        const QString error = ws.errorString();
        co_return core::fail(error.isEmpty() ? std::string(k_closed) : error.toStdString());
    }
    ws.sendTextMessage(QString::fromStdString(framed(element).to_xml()));
    // Success means the frame was handed to the socket, not that the server received it.
    ws.flush();
    co_return core::Result<void> {};
}

QCoro::Task<core::Result<IqReply>> iq_exchange(MessengerSocket &socket, XmlElement request)
{
    std::string id;
    if (const auto given = request.attr("id")) {
        id = std::string(*given);
    } else {
        id = random_id();
        request = std::move(request).with_attr("id", id);
    }
    auto sending = write_stanza(socket, request);
    if (auto sent = co_await sending; !sent)
        co_return core::fail(sent.error());
    const auto overall = std::chrono::steady_clock::now() + messenger_timings().exchange;
    IqReply result;
    for (;;) {
        // Each stanza renews the shorter wait, but not past the overall limit: with 20 s and 120
        // s, a stanza read at 110 s leaves 10 s for the next.
        const auto deadline
            = std::min(overall, std::chrono::steady_clock::now() + messenger_timings().reply);
        auto reading = read_until(socket, deadline);
        auto stanza = co_await reading;
        if (!stanza)
            co_return core::fail(stanza.error());
        // Tested before the limit below, so a reply right after 2000 other stanzas still succeeds,
        // while a 2001st other one fails the exchange.
        if (is_reply_to(*stanza, id)) {
            result.reply = std::move(stanza.value());
            co_return result;
        }
        if (result.others.size() >= k_max_collected)
            co_return core::fail(std::string(k_too_many_stanzas));
        result.others.push_back(std::move(stanza.value()));
    }
}

QCoro::Task<core::Result<IqReply>> iq_request(MessengerSocket &socket, XmlElement request)
{
    auto exchanging = iq_exchange(socket, std::move(request));
    auto exchange = co_await exchanging;
    // A failed exchange passes through as it is, and a reply without a type attribute counts as a
    // success. With an error reply, the other stanzas collected are dropped.
    if (exchange && exchange->reply.attr("type") == "error")
        co_return core::fail(iq_error_text(exchange->reply));
    co_return exchange;
}

} // namespace velok::messenger
