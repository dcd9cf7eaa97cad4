/*
 * Translates a page's texts through callbacks, so nothing here touches a tab or the network
 * directly. The collector's answer decides the path: a restore, a page already in the target
 * language, or a list of texts. Texts are packed into batches, a group of batches is translated
 * concurrently, and the group's pairs are written back before the next group starts. The page is
 * marked translated before the first request, and that mark is taken back if the first group
 * fails.
 */
#include "speech/page_translation.h"

#include <algorithm>

#include "core/text.h"

namespace velok::speech {

namespace {

// The limits count bytes, not characters: in UTF-8 a Cyrillic letter takes two, so 1800 bytes hold
// about 900 of them.
constexpr std::size_t k_batch_texts = 40;
constexpr std::size_t k_batch_bytes = 1800;
constexpr std::size_t k_group = 4;

// The language of a tag alone, lower-cased: "de" of "de-AT" and of "DE_ch".
std::string primary_language(std::string_view tag)
{
    std::string out;
    for (const char c : core::trim_white_space(tag)) {
        if (c == '-' || c == '_')
            break;
        out += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

// Whether a page's declared language is the target: the same language whatever the region
// or script ("de-AT" is "de").
bool declared_in_target(std::string_view declared, std::string_view target)
{
    // A page that declares no language never matches, even if the target is empty as well.
    const std::string lang = primary_language(declared);
    return !lang.empty() && lang == primary_language(target);
}

} // namespace

std::vector<Batch> split_into_batches(const std::vector<std::string> &texts)
{
    std::vector<Batch> out;
    std::size_t size = 0;
    for (const std::string &text : texts) {
        // `size` includes one line feed after each text taken. After a text of 899 bytes it is
        // 900, so one of 900 still fits (899 + 1 + 900 = 1800) and one of 901 opens a new batch.
        // The text that opens a batch is added without a check, which is how an overlong one gets
        // a batch to itself.
        if (out.empty() || out.back().size() >= k_batch_texts
            || size + text.size() > k_batch_bytes) {
            out.emplace_back();
            size = 0;
        }
        out.back().push_back(text);
        size += text.size() + 1;
    }
    return out;
}

QCoro::Task<core::Result<std::vector<Pair>>> translate_batch(TranslateOne one, Batch batch)
{
    std::vector<Pair> pairs;
    if (batch.size() >= 2) {
        std::string joined;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (i)
                joined += '\n';
            joined += batch[i];
        }
        auto reply = co_await one(std::move(joined));
        if (!reply)
            co_return core::fail(reply.error());
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (;;) {
            // For the last line `at` is npos, and substr cuts the huge length down to what is left
            // of the reply.
            const auto at = reply->find('\n', from);
            lines.emplace_back(
                core::trim_white_space(std::string_view(*reply).substr(from, at - from)));
            if (at == std::string::npos)
                break;
            from = at + 1;
        }
        // The line count is what ties lines to texts. If one of three texts holds a line feed
        // itself, four lines go out; a reply of four lines does not match three texts, and the
        // batch is sent again text by text. A line feed at the end of the reply counts as one
        // more, empty line.
        if (lines.size() == batch.size()) {
            for (std::size_t i = 0; i < batch.size(); ++i)
                pairs.emplace_back(batch[i], std::move(lines[i]));
            co_return pairs;
        }
    }
    for (const std::string &text : batch) {
        auto reply = co_await one(text);
        if (!reply)
            co_return core::fail(reply.error());
        pairs.emplace_back(text, std::move(*reply));
    }
    co_return pairs;
}

std::string apply_call(std::string_view writer, const std::vector<Pair> &pairs, bool done)
{
    json list = json::array();
    for (const auto &[text, translation] : pairs)
        list.push_back(json::array({ text, translation }));
    return std::string(writer) + "(" + list.dump() + ", " + (done ? "true" : "false") + ")";
}

QCoro::Task<core::Result<json>> run_page_translation(PageTranslationIo io, std::string target)
{
    auto collected = co_await io.collect(target);
    if (!collected)
        co_return core::fail(collected.error());
    const json &c = *collected;
    // Only a boolean true counts; a missing member reads as null and goes on to the translation.
    if (c.is_object() && c.value("restored", json()) == json(true)) {
        io.mark(false);
        co_return json { { "restored", true }, { "target", target } };
    }
    // A page that says it is in the target language already is not sent anywhere.
    if (c.is_object())
        if (auto it = c.find("lang");
            it != c.end() && it->is_string() && declared_in_target(it->get<std::string>(), target))
            co_return json { { "restored", false }, { "target", target }, { "strings", 0 },
                { "sameLanguage", true } };
    std::vector<std::string> texts;
    if (c.is_object())
        if (auto it = c.find("texts"); it != c.end() && it->is_array())
            for (const json &t : *it)
                if (t.is_string())
                    texts.push_back(t.get<std::string>());
    // Gives -1 for a missing or non-numeric member, so a collector that sends no "count" is not
    // taken for one that found 0.
    const auto number = [&c](const char *key) {
        const auto it = c.is_object() ? c.find(key) : c.end();
        return it != c.end() && it->is_number() ? it->get<double>() : -1;
    };
    const bool no_nodes = number("count") == 0;
    // Texts the collector left as they are, too long for one request.
    const std::size_t too_long = number("long") > 0 ? std::size_t(number("long")) : 0;
    if (texts.empty() && no_nodes)
        co_return core::fail(std::string(too_long ? k_page_texts_too_long : k_no_page_text));
    io.mark(true);
    const std::vector<Batch> batches = split_into_batches(texts);
    // Reached when the collector counted nodes but gave no texts to send. The writer is still
    // called once, so that the page gets its final call.
    if (batches.empty()) {
        auto wrote = co_await io.write({}, true);
        if (!wrote)
            co_return core::fail(wrote.error());
    }
    std::size_t failed = 0;
    for (std::size_t start = 0; start < batches.size(); start += k_group) {
        const std::size_t end = std::min(batches.size(), start + k_group);
        // Started together (tasks run at once), taken in batch order.
        std::vector<QCoro::Task<core::Result<std::vector<Pair>>>> running;
        for (std::size_t i = start; i < end; ++i)
            running.push_back(translate_batch(io.translate, batches[i]));
        std::vector<Pair> group;
        std::optional<std::string> failure;
        // The whole group is already running, so each task is awaited even after a failure. Only
        // the first message is kept, while `failed` counts every failed batch.
        for (auto &task : running) {
            auto result = co_await std::move(task);
            if (!result) {
                if (!failure)
                    failure = result.error();
                ++failed;
                continue;
            }
            for (auto &p : *result)
                group.push_back(std::move(p));
        }
        // Nothing has been written at this point, so the mark can be taken back and the page stays
        // as it was. Pairs from the group's other batches are dropped.
        if (failure && start == 0) {
            io.mark(false);
            co_return core::fail(*failure);
        }
        // With 10 batches the groups end at 4, 8 and 10, and only the last write is flagged as
        // done. A later group whose batches all failed is written with no pairs, which keeps that
        // final flag from being lost.
        auto wrote = co_await io.write(std::move(group), end >= batches.size());
        if (!wrote)
            co_return core::fail(wrote.error());
    }
    json out = { { "restored", false }, { "target", target }, { "strings", texts.size() } };
    // A page left partly untranslated says so instead of passing for a whole translation.
    if (failed)
        out["failedBatches"] = failed;
    if (too_long)
        out["longTexts"] = too_long;
    co_return out;
}

} // namespace velok::speech
