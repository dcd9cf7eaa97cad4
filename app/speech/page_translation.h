#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/source_text.h"

namespace velok::speech {

inline constexpr std::string_view k_no_page_text
    = core::source_text("На странице нет текста для перевода");
inline constexpr std::string_view k_page_texts_too_long
    = core::source_text("Текст страницы не переведён: абзацы длиннее 2000 знаков не переводятся");

using Batch = std::vector<std::string>;
// A page text and its translation.
using Pair = std::pair<std::string, std::string>;

// At most 40 texts a batch, joined by line feeds at most 1800 bytes (a longer single text
// forms a batch of its own).
std::vector<Batch> split_into_batches(const std::vector<std::string> &texts);

// One request of the service for one text, the language left to the service.
using TranslateOne = std::function<QCoro::Task<core::Result<std::string>>(std::string text)>;

// A batch of two or more texts goes as one request joined by line feeds; a reply with another
// number of lines, and a batch of one, go text by text. The first failed request fails the batch.
QCoro::Task<core::Result<std::vector<Pair>>> translate_batch(TranslateOne one, Batch batch);

// What one page translation does in the tab and with the service.
struct PageTranslationIo
{
    // The collector with the target; its parsed result.
    std::function<QCoro::Task<core::Result<json>>(std::string target)> collect;
    // The writer with one group's pairs, and whether it is the last write.
    std::function<QCoro::Task<core::Result<json>>(std::vector<Pair> pairs, bool done)> write;
    TranslateOne translate;
    // The tab's page shown translated (or not), for the context menu.
    std::function<void(bool translated)> mark;
};

// Collects, translates four batches at a time and writes each group back before the next:
// {"restored": true, "target"} after a restore, {"restored": false, "target", "strings"} after
// a translation, or one message. A page whose "lang" is the target is left as it is, with
// "sameLanguage" true and nothing sent. A failure in the first group fails the whole; in a later
// group its batch stays untranslated and "failedBatches" counts it. "longTexts" counts the texts
// the collector left alone as too long; a page with nothing else fails with its own message.
QCoro::Task<core::Result<json>> run_page_translation(PageTranslationIo io, std::string target);

// The writer's call text with its pairs.
std::string apply_call(std::string_view writer, const std::vector<Pair> &pairs, bool done);

} // namespace velok::speech
