/*
 * Turns a call's channel argument into a Channel tied to the calling label and document, whose
 * messages go through one shared sink and fail while none is installed.
 */
#include "kernel/channel.h"

#include "core/locked.h"
#include "kernel/args.h"

namespace velok::kernel {

namespace {
core::Locked<ChannelSink> g_channel_sink;
} // namespace

void set_channel_sink(ChannelSink sink)
{
    g_channel_sink.set(std::move(sink));
}

std::optional<Channel> Channel::from_arg(const CommandContext &ctx, const json &arg)
{
    if (!arg.is_object())
        return std::nullopt;
    auto it = arg.find(k_channel_key);
    // An unsigned id of 2^63 or more turns negative in this conversion and is refused like -1, so
    // accepted ids run from 0 to 2^63 - 1.
    if (it == arg.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0)
        return std::nullopt;
    Channel c;
    c.m_label = ctx.label;
    c.m_document = ctx.document;
    c.m_id = it->get<std::uint64_t>();
    return c;
}

core::Result<void> Channel::send(const json &message) const
{
    const ChannelSink sink = g_channel_sink.get();
    if (!sink)
        return core::fail("no channel delivery");
    return sink(m_label, m_document, m_id, message);
}

} // namespace velok::kernel
