#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "kernel/command.h"

namespace velok::kernel {

// The last message of a complete stream: U+0000 "END".
inline constexpr std::string_view k_channel_end { "\0END", 4 };

// A channel that the calling page made and passed as an argument; a streaming body sends
// its messages over it, in order, from any thread.
class Channel
{
public:
    // The channel argument (as the dispatcher read it) of the call in `ctx`.
    static std::optional<Channel> from_arg(const CommandContext &ctx, const json &arg);

    core::Result<void> send(const json &message) const;
    core::Result<void> end() const { return send(json(std::string(k_channel_end))); }

    const QString &label() const { return m_label; }
    std::uint64_t id() const { return m_id; }

private:
    QString m_label;
    QString m_document;
    std::uint64_t m_id = 0;
};

// The bridge installs the one function that delivers channel messages.
using ChannelSink = std::function<core::Result<void>(
    const QString &label, const QString &document, std::uint64_t id, const json &message)>;
void set_channel_sink(ChannelSink sink);

} // namespace velok::kernel
