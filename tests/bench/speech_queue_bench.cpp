// The engine frame queue against a bare mutex-guarded deque, with a page sending blocks of
// 4000 samples every 100 µs into an engine that takes 160 µs for each (a slow engine): cost of a
// push and the most audio ever queued. Alternated in one run; run by hand.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "speech/frame_queue.h"

using namespace velok::speech;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_frames = 4000; // 4000 blocks of 4000 samples: 1000 s of audio
constexpr auto k_push_every = std::chrono::microseconds(100);
// Slower than the sender by design, so a backlog builds. At the nominal times, 4000 pushes last
// 400 ms while the engine takes about 2500 frames, leaving some 1500 blocks, about 24 MB, in a
// queue without a limit. Sleeps may overrun, so real figures vary.
constexpr auto k_engine_per_frame = std::chrono::microseconds(160);

// The mutex guards frames, bytes and closed; under it, bytes equals the summed sizes of the queued
// frames.
struct Bare
{
    std::mutex mutex;
    std::deque<VoiceFrame> frames;
    std::uint64_t bytes = 0;
    bool closed = false;
    std::condition_variable wakeup;
};

struct Run
{
    double push_ns = 0;
    std::uint64_t peak_bytes = 0;
};

// The engine side: takes a frame, then spends longer on it than the page takes to send one.
template <class Take> void slow_engine(Take take)
{
    // Tests whether the optional holds a value, not the size inside, so a zero-size frame would
    // not end the loop.
    while (take())
        std::this_thread::sleep_for(k_engine_per_frame);
}

Run run_queue()
{
    auto q = std::make_shared<VoiceFrameQueue>();
    std::thread engine([&] {
        slow_engine([&]() -> std::optional<std::size_t> {
            auto f = take_voice_frame(*q);
            return f ? std::optional<std::size_t>(f->size()) : std::nullopt;
        });
    });
    Run r;
    const VoiceFrame block = make_voice_frame('A', std::string(16000, '\0'));
    double total = 0;
    for (int i = 0; i < k_frames; ++i) {
        // Copied before the clock starts, so the timed part moves the block and leaves out the
        // 16000-byte copy.
        VoiceFrame f = block;
        const auto a = Clock::now();
        push_voice_frame(q, std::move(f));
        total += std::chrono::duration<double, std::nano>(Clock::now() - a).count();
        {
            // Read after timing stops, so this extra lock isn't charged to the push. The engine
            // may already have taken the block by then.
            std::lock_guard g(q->mutex);
            r.peak_bytes = std::max(r.peak_bytes, q->audio_bytes);
        }
        std::this_thread::sleep_for(k_push_every);
    }
    // The engine loop ends only when a take yields nothing, so the close must come before the
    // join.
    close_voice_queue(*q);
    engine.join();
    r.push_ns = total / k_frames;
    return r;
}

Run run_bare()
{
    Bare q;
    std::thread engine([&] {
        slow_engine([&]() -> std::optional<std::size_t> {
            std::unique_lock g(q.mutex);
            q.wakeup.wait(g, [&] { return !q.frames.empty() || q.closed; });
            // Empty here means closed, so frames still queued at the close are drained first. That
            // drain falls outside the push timing.
            if (q.frames.empty())
                return std::nullopt;
            const std::size_t n = q.frames.front().size();
            q.frames.pop_front();
            q.bytes -= n;
            return n;
        });
    });
    Run r;
    const VoiceFrame block = make_voice_frame('A', std::string(16000, '\0'));
    double total = 0;
    for (int i = 0; i < k_frames; ++i) {
        VoiceFrame f = block;
        const auto a = Clock::now();
        {
            std::lock_guard g(q.mutex);
            // The size must be read before the move on the next line empties f.
            q.bytes += f.size();
            q.frames.push_back(std::move(f));
        }
        q.wakeup.notify_one();
        total += std::chrono::duration<double, std::nano>(Clock::now() - a).count();
        {
            std::lock_guard g(q.mutex);
            r.peak_bytes = std::max(r.peak_bytes, q.bytes);
        }
        std::this_thread::sleep_for(k_push_every);
    }
    {
        // Setting closed under the mutex keeps the engine from missing the wakeup between its
        // check and its wait.
        std::lock_guard g(q.mutex);
        q.closed = true;
    }
    q.wakeup.notify_all();
    engine.join();
    r.push_ns = total / k_frames;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
        // Alternate which one goes first.
        Run q, b;
        if (i % 2 == 0) {
            q = run_queue();
            b = run_bare();
        } else {
            b = run_bare();
            q = run_queue();
        }
        // Above 1 means the queue's push cost more than the bare one in this round.
        ratios.push_back(q.push_ns / b.push_ns);
        std::printf("round %d: queue %.0f ns/push, peak %llu B; bare %.0f ns/push, peak %llu B\n",
            i + 1, q.push_ns, static_cast<unsigned long long>(q.peak_bytes), b.push_ns,
            static_cast<unsigned long long>(b.peak_bytes));
    }
    std::sort(ratios.begin(), ratios.end());
    // An even count gives the upper middle value: 4 rounds pick index 2, the third smallest.
    std::printf("median push ratio queue/bare: %.2f\n", ratios[ratios.size() / 2]);
    return 0;
}
