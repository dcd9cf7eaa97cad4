#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/llm_aborts.h"
#include "agent/llm_rules.h"
#include "core/result.h"

namespace velok::agent {

// Where a streamed reply goes: each text chunk, then the end of a complete reply. A failed
// delivery ends the request with that failure's text.
struct ChunkSink
{
    std::function<core::Result<void>(const std::string &chunk)> chunk;
    std::function<core::Result<void>()> end;
};

// POSTs `body` as JSON to `url` (with "Bearer" and `key` when the key is not empty) and streams
// a 2xx reply's body to the sink as it arrives, never splitting a character; the end goes last.
// A reply with another status resolves with its whole body as text and sends nothing. The
// abort handle ends the wait for the head or the stream. Fails with the client's text.
QCoro::Task<core::Result<LlmStreamResult>> stream_chat(std::string url, std::string key,
    std::string body, std::shared_ptr<AbortHandle> abort, ChunkSink sink);

// GETs "/models" at `url` within `limit` and gives its ids; fails with the URL, ": " and the
// transport's text, or with the status line and the server's message.
QCoro::Task<core::Result<std::vector<std::string>>> fetch_model_ids(
    std::string url, std::string key, std::chrono::milliseconds limit);

} // namespace velok::agent
