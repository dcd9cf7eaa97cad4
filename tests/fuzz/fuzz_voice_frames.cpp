#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.h"
#include "voice/config.h"
#include "voice/engine.h"
#include "voice/frames.h"

// The voice engine's input as its frame loop reads it: frames one after another until the
// stream breaks, each handed to the reader of its kind. Every frame read encodes back to the
// bytes it came from; a text frame that is taken gives a trimmed, non-empty text to speak and
// an event that can be written out.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace velok::voice;
    if (size == 0)
        return 0;
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::FILE *in = fmemopen(bytes.data(), bytes.size(), "rb");
    if (!in)
        return 0;
    long start = 0;
    while (auto frame = read_frame(in)) {
        const long end = std::ftell(in);
        if (frame->payload.size() > kMaxFramePayload
            || bytes.compare(std::size_t(start), std::size_t(end - start),
                   encode_frame(frame->kind, frame->payload))
                != 0)
            std::abort();
        start = end;
        switch (frame->kind) {
        case 'C':
            (void)read_config(frame->payload);
            break;
        case 'A': {
            std::vector<float> samples;
            append_samples(frame->payload, samples);
            if (samples.size() != frame->payload.size() / 4)
                std::abort();
            break;
        }
        case 'T':
            if (auto text = read_text_frame(frame->payload)) {
                const std::string &spoken = text->job.text;
                if (spoken.empty() || velok::core::trim_white_space(spoken) != spoken
                    || text->event["text"] != spoken || text->event["cloud"] != true)
                    std::abort();
                (void)text->event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
            break;
        default:
            break;
        }
    }
    std::fclose(in);
    return 0;
}
