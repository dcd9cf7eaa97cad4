/*
 * Reads a file descriptor on a detached thread, cuts the bytes into lines, and passes each through
 * cleaning to the shared log and then to the UI as an event.
 */
#include "studio/studio_output.h"

#include <QByteArray>

#include <cerrno>
#include <thread>
#include <unistd.h>

#include "studio/studio_log.h"
#include "studio/studio_state.h"

namespace velok::studio {

namespace {

void read_studio_output(std::shared_ptr<StudioState> state, int fd)
{
    LineSplitter lines;
    auto take = [&state](const QString &line) { pump_studio_log(*state, clean_log_line(line)); };
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is tried again; end of file and other errors end the
        // loop.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        lines.feed(QByteArray(buffer, qsizetype(n)), take);
    }
    lines.finish(take);
    ::close(fd);
}

} // namespace

void emit_studio(StudioState &state, std::string_view event, const json &payload)
{
    if (state.send_event)
        state.send_event(event, payload);
}

void pump_studio_log(StudioState &state, const QString &line)
{
    const QString kept = trim_line_end(line);
    if (kept.isEmpty())
        return;
    // The lock lasts for this statement only, so the event is sent without it.
    state.log.lock()->append(kept);
    emit_studio(state, "studio:log", json { { "line", kept.toStdString() } });
}

void start_output_reader(std::shared_ptr<StudioState> state, int fd)
{
    if (fd < 0)
        return;
    // The thread's own shared_ptr keeps the state alive until reading ends.
    std::thread(read_studio_output, std::move(state), fd).detach();
}

} // namespace velok::studio
