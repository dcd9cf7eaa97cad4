/*
 * Passes heard phrases to a translator thread through a queue guarded by a mutex, and sends the
 * answers back as frames. The function returned to the caller shares a Sender whose destruction
 * closes the queue; the thread then works off the rest and ends. A translation goes to the
 * engine's frame queue, while a failure goes to the report callback or only to the log, and its
 * phrase is not tried again.
 */
#include "speech/cloud_translator.h"

#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "speech/log.h"
#include "speech/task_wait.h"

namespace velok::speech {

namespace {

// Heard phrases on their way to the translator; no bound, as a phrase is never dropped here.
struct Inbox
{
    std::mutex mutex;
    std::condition_variable wakeup;
    std::deque<json> phrases;
    bool closed = false;

    void push(const json &heard)
    {
        {
            std::lock_guard g(mutex);
            if (closed)
                return;
            phrases.push_back(heard);
        }
        // Called after the lock is released, so the woken thread need not wait for it; waking one
        // is enough, as a single thread takes phrases.
        wakeup.notify_one();
    }
    void close()
    {
        {
            std::lock_guard g(mutex);
            closed = true;
        }
        wakeup.notify_one();
    }
    std::optional<json> take()
    {
        std::unique_lock g(mutex);
        wakeup.wait(g, [&] { return closed || !phrases.empty(); });
        // Emptiness decides here, not `closed`: phrases queued before the close are still handed
        // out, and the empty result that ends the thread's loop comes after them.
        if (phrases.empty())
            return std::nullopt;
        json out = std::move(phrases.front());
        phrases.pop_front();
        return out;
    }
};

// The sending end: the inbox closes when the last copy of the session's function goes.
struct Sender
{
    std::shared_ptr<Inbox> inbox;
    ~Sender()
    {
        if (inbox)
            inbox->close();
    }
};

// A missing key and a value that is no object both read as null, so the payload built below has
// all its members either way.
json member_or_null(const json &heard, const char *key)
{
    if (!heard.is_object())
        return nullptr;
    auto it = heard.find(key);
    return it == heard.end() ? json(nullptr) : *it;
}

void cloud_translate_heard(CloudTranslator translator, std::shared_ptr<Inbox> inbox)
{
    // Set further back than k_cloud_error_spacing, so that the very first failure is shown.
    auto last_error = translator.now() - std::chrono::seconds(60);
    while (auto heard = inbox->take()) {
        const auto taken = translator.now();
        const json text = member_or_null(*heard, "text");
        const json lang = member_or_null(*heard, "lang");
        std::optional<std::string> source;
        if (lang.is_string() && !lang.get_ref<const std::string &>().empty())
            source = lang.get<std::string>();
        // The request runs on this thread's own event loop until it is answered.
        const auto result = wait_for_task(translate_via_service(translator.client,
            text.is_string() ? text.get<std::string>() : std::string(), source, translator.target));
        const auto answered = translator.now();
        if (result) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(answered - taken);
            push_voice_frame(translator.queue,
                make_voice_frame('T',
                    cloud_translation_payload(*heard, (*result)["translated"].get<std::string>(),
                        std::uint64_t(std::max<std::int64_t>(0, ms.count())))));
            continue;
        }
        // Counted from the last failure shown, not the last one met: with failures at 0, 12 and 20
        // s, the second is only logged and the third is shown.
        if (answered - last_error < k_cloud_error_spacing) {
            qCInfo(lcSpeech).noquote()
                << "a failure of the translation service for tab" << translator.tab
                << "is not shown again:" << result.error().c_str();
            continue;
        }
        last_error = answered;
        translator.report("voice:event",
            json { { "tab", translator.tab },
                { "event", { { "type", "error" }, { "message", result.error() } } } });
        qCInfo(lcSpeech).noquote() << "a failure of the translation service for tab"
                                   << translator.tab << "is shown:" << result.error().c_str();
    }
    qCInfo(lcSpeech) << "the translator of tab" << translator.tab << "ended";
}

} // namespace

std::string cloud_translation_payload(
    const json &heard, const std::string &translated, std::uint64_t service_ms)
{
    // A phrase's own "ms" counts only as a whole number of zero or more: 300 with an own 120 gives
    // 420, with -5 or 1.5 it stays 300.
    std::uint64_t ms = service_ms;
    const json own = member_or_null(heard, "ms");
    if (own.is_number_unsigned())
        ms += own.get<std::uint64_t>();
    else if (own.is_number_integer() && own.get<std::int64_t>() >= 0)
        ms += std::uint64_t(own.get<std::int64_t>());
    json out = json::object();
    out["at"] = member_or_null(heard, "at");
    out["gender"] = member_or_null(heard, "gender");
    out["lang"] = member_or_null(heard, "lang");
    out["ms"] = ms;
    out["rank"] = member_or_null(heard, "rank");
    out["speaker"] = member_or_null(heard, "speaker");
    out["text"] = translated;
    return out.dump();
}

std::function<void(const json &heard)> spawn_cloud_translator(CloudTranslator translator)
{
    auto inbox = std::make_shared<Inbox>();
    // A thread of Qt's own, as the request runs on that thread's event loop.
    QThread *thread = QThread::create(cloud_translate_heard, std::move(translator), inbox);
    // Connected before the start, so that the object of a thread that ends at once is still
    // deleted; nothing here waits for the thread.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    auto sender = std::make_shared<Sender>();
    sender->inbox = inbox;
    // The function must hold the Sender and not just the inbox: the thread has its own reference
    // to the inbox, so the inbox would outlive the last copy without being closed.
    return [sender](const json &heard) { sender->inbox->push(heard); };
}

} // namespace velok::speech
