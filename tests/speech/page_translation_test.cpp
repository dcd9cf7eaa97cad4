// Page translation: the cut into batches, one batch's requests, and the groups of four that are
// written into the page one after another.
#include <QTimer>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>
#include <map>
#include <optional>

#include "speech/page_translation.h"

namespace velok::speech {
namespace {

using namespace std::chrono_literals;

// The task's value, the event loop running meanwhile (a result has no empty state to wait in).
template <class T> T finish(QCoro::Task<T> task)
{
    std::optional<T> out;
    // The lambda captures nothing and takes all it needs as parameters, because parameters are
    // kept in the coroutine's frame while captures stay in the lambda object. The reference to the
    // optional holds, since finish does not return before the coroutine is done.
    auto keep = [](QCoro::Task<T> t, std::optional<T> &o) -> QCoro::Task<void> {
        o.emplace(co_await std::move(t));
    };
    // waitFor runs a nested event loop until the task ends, so timers fire meanwhile and the
    // optional is filled before it is read.
    QCoro::waitFor(keep(std::move(task), out));
    return std::move(*out);
}

std::vector<std::size_t> sizes(const std::vector<Batch> &batches)
{
    std::vector<std::size_t> out;
    for (const Batch &b : batches)
        out.push_back(b.size());
    return out;
}

TEST(PageBatches, CutByCountAndJoinedBytes)
{
    struct Case
    {
        const char *what;
        std::vector<std::string> texts;
        std::vector<std::size_t> expected;
    };
    // Two limits cut a batch: 40 texts, or 1800 bytes with one byte for each line break between
    // texts. The 41 short texts join to far less than 1800 bytes, so there the count cuts. A text
    // over the limit is neither split nor dropped but gets a batch of its own, closing the one
    // before it. The Cyrillic case gives 600 + 1 + 1200 = 1801 bytes, one too many.
    const std::vector<Case> cases = {
        { "no texts", {}, {} },
        { "41 short texts", std::vector<std::string>(41, "ab"), { 40, 1 } },
        // 900 + 1 + 899 = 1800 bytes joined: one batch; 900 + 1 + 900 is one byte too many.
        { "exactly 1800 joined", { std::string(900, 'a'), std::string(899, 'b') }, { 2 } },
        { "one byte over", { std::string(900, 'a'), std::string(900, 'b') }, { 1, 1 } },
        { "a long text alone", { "ab", std::string(1900, 'x'), "cd" }, { 1, 1, 1 } },
        // Bytes, not characters: 600 Cyrillic letters are 1200 bytes.
        { "bytes of UTF-8",
            { std::string(600, 'a'),
                [] {
                    // The letter takes two bytes, so the string constructor that repeats a single
                    // char cannot build this text.
                    std::string s;
                    for (int i = 0; i < 600; ++i)
                        s += "я";
                    return s;
                }() },
            { 1, 1 } },
    };
    for (const Case &c : cases)
        EXPECT_EQ(sizes(split_into_batches(c.texts)), c.expected) << c.what;
}

// A service that answers from a table, counts its requests and how many were open at once.
struct FakeService
{
    std::map<std::string, core::Result<std::string>> replies;
    std::vector<std::string> asked;
    int open = 0;
    int most_open = 0;

    // The returned callable keeps a pointer to this service, so the service must outlive it and
    // every task started from it.
    TranslateOne one()
    {
        return [this](std::string text) -> QCoro::Task<core::Result<std::string>> {
            // Noted before the first suspension, so the list shows the order in which requests
            // start, not the order in which they end.
            asked.push_back(text);
            ++open;
            most_open = std::max(most_open, open);
            // The short wait makes each request suspend while it counts as open. Without it a
            // request would finish within its own call, and most_open could never rise above one.
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(5ms);
            co_await timer;
            --open;
            if (auto it = replies.find(text); it != replies.end())
                co_return it->second;
            // Unknown texts translate to upper case, line by line.
            std::string up = text;
            // toupper is undefined for negative values, hence the cast. Line breaks pass through
            // unchanged, so a joined text comes back with as many lines as it had.
            for (char &c : up)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            co_return up;
        };
    }
};

TEST(PageBatches, AJoinedReplyWithOtherLinesGoesTextByText)
{
    FakeService service;
    // The joined reply has three lines for two texts, so lines can't be matched to texts and the
    // batch is sent again one by one. The reply for three and four has two lines and is used as it
    // is.
    service.replies
        = { { "one\ntwo", std::string("EINS\nZWEI\nDREI") }, { "one", std::string(" eins ") },
              { "two", std::string("zwei") }, { "three\nfour", std::string("  drei \nvier\t") } };
    auto fallback = finish(translate_batch(service.one(), { "one", "two" }));
    ASSERT_TRUE(fallback);
    // The text sent alone keeps the service's blanks; the joined reply's lines are trimmed.
    EXPECT_EQ(*fallback, (std::vector<Pair> { { "one", " eins " }, { "two", "zwei" } }));
    // The order proves the path: the joined request goes first, then one request for each text.
    EXPECT_EQ(service.asked, (std::vector<std::string> { "one\ntwo", "one", "two" }));

    auto joined = finish(translate_batch(service.one(), { "three", "four" }));
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, (std::vector<Pair> { { "three", "drei" }, { "four", "vier" } }));

    // Unicode blanks (no-break, ideographic, em and line separator) go too, blanks inside stay;
    // a reply with Windows line ends loses its carriage returns.
    service.replies.insert_or_assign("five\nsix\nseven",
        std::string("\u00a0f\u00fcnf\u3000\r\n\u2003sechs\u00a0\u2028\nsieben\u00a0Tage"));
    // The line separator before the second break counts as a blank to trim, not as a break. If it
    // split the reply, there would be four lines for three texts and the batch would fall back to
    // single requests.
    auto unicode = finish(translate_batch(service.one(), { "five", "six", "seven" }));
    ASSERT_TRUE(unicode);
    EXPECT_EQ(*unicode,
        (std::vector<Pair> {
            { "five", "f\u00fcnf" }, { "six", "sechs" }, { "seven", "sieben\u00a0Tage" } }));

    // The list has grown over all calls so far and is emptied to see this one alone.
    service.asked.clear();
    // A batch of one text has nothing to join, so a single request settles it.
    auto single = finish(translate_batch(service.one(), { "alone" }));
    ASSERT_TRUE(single);
    EXPECT_EQ(*single, (std::vector<Pair> { { "alone", "ALONE" } }));
    EXPECT_EQ(service.asked, (std::vector<std::string> { "alone" }));

    // insert_or_assign takes the value as given, while operator[] would first need a
    // default-constructed result.
    service.replies.insert_or_assign("bad\nworse", core::fail("Сервис перевода ответил 500"));
    // Only a wrong line count leads to single requests. Had the failure done so too, the service
    // would have answered BAD and WORSE and the batch would have succeeded.
    auto failed = finish(translate_batch(service.one(), { "bad", "worse" }));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Сервис перевода ответил 500");
}

// A page held in memory: it hands out a prepared collector answer and records what the translation
// run does to it, so a test can check writes and marks afterwards.
struct Page
{
    json collected;
    // One entry for each write call: the pairs, and the flag that is true on the closing write.
    std::vector<std::pair<std::vector<Pair>, bool>> writes;
    // The calls of the mark hook in order, so true followed by false means the page was marked and
    // then unmarked.
    std::vector<bool> marks;

    // The hooks point back to this page and to the service, so both must stay alive until the run
    // has finished. The tests declare them before the call and wait for its end.
    PageTranslationIo io(FakeService &service)
    {
        PageTranslationIo io;
        io.collect
            = [this](std::string) -> QCoro::Task<core::Result<json>> { co_return collected; };
        io.write = [this](std::vector<Pair> pairs, bool done) -> QCoro::Task<core::Result<json>> {
            writes.emplace_back(std::move(pairs), done);
            // The write always succeeds here, so failures in these tests come from the service or
            // from what was collected.
            co_return json(true);
        };
        io.translate = service.one();
        io.mark = [this](bool on) { marks.push_back(on); };
        return io;
    }
};

// Texts of 1000 bytes each: one batch apiece.
std::vector<std::string> big_texts(int n)
{
    // Two such texts would join to 1000 + 1 + 1000 = 2001 bytes, over the 1800 limit. The letter
    // tells the batches apart: index 0 is all a, index 4 all e.
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back(std::string(1000, char('a' + i)));
    return out;
}

TEST(PageTranslation, GroupsOfFourAreWrittenInTurnAndOnlyTheLastMarksThePage)
{
    FakeService service;
    Page page;
    // The count differs from the number of texts on purpose: the result's "strings" must be 5, the
    // texts handed over, and not 7.
    page.collected = { { "texts", big_texts(5) }, { "count", 7 } };
    auto result = finish(run_page_translation(page.io(service), "de"));
    ASSERT_TRUE(result) << result.error();
    // No "failedBatches" when every batch came back.
    EXPECT_EQ(*result, (json { { "restored", false }, { "target", "de" }, { "strings", 5 } }));
    // All four requests of the first group overlap, and the fifth starts only after they are done;
    // otherwise this would be 5.
    EXPECT_EQ(service.most_open, 4);
    ASSERT_EQ(page.writes.size(), 2u);
    EXPECT_EQ(page.writes[0].first.size(), 4u);
    EXPECT_FALSE(page.writes[0].second);
    EXPECT_EQ(page.writes[1].first.size(), 1u);
    EXPECT_TRUE(page.writes[1].second);
    // The first group's pairs come in batch order, whatever order the requests finished in.
    EXPECT_EQ(page.writes[0].first[2].first, std::string(1000, 'c'));
    EXPECT_EQ(page.marks, std::vector<bool> { true });
}

TEST(PageTranslation, AFailureInTheFirstGroupFailsAndUnmarksALaterOneIsSkipped)
{
    {
        FakeService service;
        // The second of the four batches in the first group fails. The other three are answered,
        // yet nothing of the group is written.
        service.replies.insert_or_assign(
            std::string(1000, 'b'), core::fail("Сервис перевода недоступен: refused"));
        Page page;
        page.collected = { { "texts", big_texts(5) }, { "count", 5 } };
        auto result = finish(run_page_translation(page.io(service), "de"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Сервис перевода недоступен: refused");
        EXPECT_TRUE(page.writes.empty());
        // The mark is set before the outcome of the first group is known, so this failure has to
        // take it back.
        EXPECT_EQ(page.marks, (std::vector<bool> { true, false }));
    }
    {
        FakeService service;
        // With six batches the groups are a to d and then e and f, so this failure falls into the
        // second group, when the first is already in the page.
        service.replies.insert_or_assign(
            std::string(1000, 'e'), core::fail("Сервис перевода ответил 502"));
        Page page;
        page.collected = { { "texts", big_texts(6) }, { "count", 6 } };
        auto result = finish(run_page_translation(page.io(service), "de"));
        ASSERT_TRUE(result) << result.error();
        // Failed texts are counted too: "strings" is what was collected, and "failedBatches" tells
        // how much of it is lacking.
        EXPECT_EQ((*result)["strings"], 6);
        EXPECT_EQ((*result)["failedBatches"], 1);
        ASSERT_EQ(page.writes.size(), 2u);
        ASSERT_EQ(page.writes[1].first.size(), 1u);
        // The surviving batch of the group is still written, and that write carries the closing
        // flag although its neighbour failed.
        EXPECT_EQ(page.writes[1].first[0].first, std::string(1000, 'f'));
        EXPECT_TRUE(page.writes[1].second);
        EXPECT_EQ(page.marks, std::vector<bool> { true });
    }
}

TEST(PageTranslation, RestoreNothingNewAndAnEmptyPage)
{
    FakeService service;
    Page restored;
    // This answer means the page was showing a translation and has put its own text back, so the
    // run ends there and only clears the mark.
    restored.collected = { { "restored", true } };
    auto r = finish(run_page_translation(restored.io(service), "ru"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json { { "restored", true }, { "target", "ru" } }));
    EXPECT_EQ(restored.marks, std::vector<bool> { false });

    // Every text already has its translation in the page: one write marks it, nothing is sent.
    Page known;
    // No texts with a count above zero means nothing new to translate; with a count of zero, as
    // further down, it means an empty page and an error.
    known.collected = { { "texts", json::array() }, { "count", 3 } };
    auto k = finish(run_page_translation(known.io(service), "ru"));
    ASSERT_TRUE(k);
    EXPECT_EQ((*k)["strings"], 0);
    ASSERT_EQ(known.writes.size(), 1u);
    EXPECT_TRUE(known.writes[0].first.empty());
    EXPECT_TRUE(known.writes[0].second);
    EXPECT_TRUE(service.asked.empty());

    Page empty;
    empty.collected = { { "texts", json::array() }, { "count", 0 } };
    auto e = finish(run_page_translation(empty.io(service), "ru"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "На странице нет текста для перевода");
    // The error comes before the mark is touched, so there is nothing to undo.
    EXPECT_TRUE(empty.marks.empty());
}

// A page that declares the target as its language is left as it is: nothing sent, nothing
// written, not marked translated; any other declared language, or none, is translated.
TEST(PageTranslation, APageDeclaredInTheTargetLanguageIsNotSent)
{
    // Only the part before the first hyphen or underscore is compared, with outer blanks and
    // letter case ignored: " DE_ch " gives de. It must match whole, so neither deu nor d counts as
    // de, and an empty part as in "-" matches nothing.
    const struct
    {
        const char *lang;
        const char *target;
        bool same;
    } cases[] = {
        { "de", "de", true },
        { "de-AT", "de", true },
        { " DE_ch ", "de", true },
        { "zh-Hant", "zh", true },
        { "en", "de", false },
        { "", "de", false },
        { "-", "de", false },
        { "deu", "de", false },
        { "d", "de", false },
        { "ru", "ru", true },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " to " + c.target);
        FakeService service;
        Page page;
        // The inner list of two plain strings becomes a JSON array, not an object, because its
        // elements are not key and value pairs.
        page.collected = { { "texts", { "Guten Tag", "Willkommen" } }, { "count", 2 },
            { "long", 0 }, { "lang", c.lang } };
        auto r = finish(run_page_translation(page.io(service), c.target));
        ASSERT_TRUE(r) << r.error();
        if (c.same) {
            EXPECT_EQ(*r,
                (json { { "restored", false }, { "target", c.target }, { "strings", 0 },
                    { "sameLanguage", true } }));
            EXPECT_TRUE(service.asked.empty());
            EXPECT_TRUE(page.writes.empty());
            EXPECT_TRUE(page.marks.empty());
        } else {
            EXPECT_EQ((*r)["strings"], 2);
            EXPECT_FALSE(r->contains("sameLanguage"));
            EXPECT_FALSE(service.asked.empty());
            EXPECT_EQ(page.marks, std::vector<bool> { true });
        }
    }
    // A page shown translated is still put back, whatever it declares.
    FakeService service;
    Page translated;
    // The declared language equals the target here, yet the result has no "sameLanguage": the
    // restored answer is looked at first.
    translated.collected = { { "restored", true }, { "lang", "de" } };
    auto r = finish(run_page_translation(translated.io(service), "de"));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (json { { "restored", true }, { "target", "de" } }));
}

// The texts the collector leaves alone as too long are reported, never passed off as a whole
// translation nor as a page without text.
TEST(PageTranslation, TooLongTextsAreCountedAndAPageOfNothingElseSaysSo)
{
    // A "long" that is absent, zero or not a number leaves "longTexts" out. With no texts and a
    // count of zero, "long" decides the message: 2 gives the one about long paragraphs, 0 the one
    // about no text.
    const struct
    {
        const char *what;
        json collected;
        std::optional<std::size_t> long_texts; // none: the result has no "longTexts"
        const char *failure; // the command's message instead of a result
    } cases[] = {
        { "some left alone", { { "texts", { "one", "two" } }, { "count", 2 }, { "long", 3 } }, 3,
            nullptr },
        { "all known, some left alone",
            { { "texts", json::array() }, { "count", 4 }, { "long", 1 } }, 1, nullptr },
        { "none left alone", { { "texts", { "one" } }, { "count", 1 }, { "long", 0 } },
            std::nullopt, nullptr },
        { "no count of them", { { "texts", { "one" } }, { "count", 1 } }, std::nullopt, nullptr },
        { "a count that is no number", { { "texts", { "one" } }, { "count", 1 }, { "long", "2" } },
            std::nullopt, nullptr },
        { "only long texts", { { "texts", json::array() }, { "count", 0 }, { "long", 2 } },
            std::nullopt,
            "Текст страницы не переведён: абзацы длиннее 2000 знаков не переводятся" },
        { "no text at all", { { "texts", json::array() }, { "count", 0 }, { "long", 0 } },
            std::nullopt, "На странице нет текста для перевода" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeService service;
        Page page;
        page.collected = c.collected;
        auto r = finish(run_page_translation(page.io(service), "de"));
        // Both failures are found from the collected answer alone, so the page and the service
        // must be untouched.
        if (c.failure) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.failure);
            EXPECT_TRUE(page.marks.empty());
            EXPECT_TRUE(page.writes.empty());
            EXPECT_TRUE(service.asked.empty());
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["strings"], c.collected["texts"].size());
        EXPECT_EQ(r->contains("longTexts"), c.long_texts.has_value());
        if (c.long_texts) {
            EXPECT_EQ((*r)["longTexts"], *c.long_texts);
        }
        EXPECT_FALSE(r->contains("failedBatches"));
        EXPECT_EQ(page.marks, std::vector<bool> { true });
        ASSERT_FALSE(page.writes.empty());
        EXPECT_TRUE(page.writes.back().second);
    }
}

TEST(PageTranslation, TheWriterGetsPairsSoPageTextsAreNeverKeysOfAnObjectLiteral)
{
    // In an object literal the key "__proto__" would set the prototype and not add an entry. In an
    // array of pairs it is plain data, and the quote inside a text is escaped.
    const std::string call = apply_call("(function (p, d) {})",
        { { "__proto__", "Прото" }, { "constructor", "Конструктор" }, { "a\"b", "c" } }, true);
    EXPECT_EQ(call,
        "(function (p, d) {})([[\"__proto__\",\"Прото\"],[\"constructor\",\"Конструктор\"],"
        "[\"a\\\"b\",\"c\"]], true)");
}

} // namespace
} // namespace velok::speech
