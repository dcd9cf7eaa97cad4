#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <vector>

#include "core/result.h"
#include "messenger/connection.h"
#include "messenger/xml.h"

namespace velok::messenger {

struct IqReply
{
    XmlElement reply;
    std::vector<XmlElement> others; // every other stanza read meanwhile, in order
};

// An exchange collects at most this many other stanzas (and lasts no longer than the
// exchange limit of the timings) however busy the server is.
inline constexpr size_t k_max_collected = 2000;

// The next element of a text frame, within `wait`.
QCoro::Task<core::Result<XmlElement>> read_stanza(
    MessengerSocket &socket, std::chrono::milliseconds wait);
QCoro::Task<core::Result<void>> write_stanza(MessengerSocket &socket, const XmlElement &element);
// Sends the iq and waits for the reply with its id; an error reply is returned as it is.
QCoro::Task<core::Result<IqReply>> iq_exchange(MessengerSocket &socket, XmlElement request);
// As iq_exchange, with an error reply turned into its failure text.
QCoro::Task<core::Result<IqReply>> iq_request(MessengerSocket &socket, XmlElement request);

} // namespace velok::messenger
