/*
 * Runs the front-end's findInPage inside a real QWebEngineView and checks both its answer and what
 * the page then shows as selected. The function's text is cut from the script source for each test
 * and sent along with every evaluated expression, so what a search remembers between steps has to
 * live in the page. The engine answers through callbacks, and the helpers wait for them, so that a
 * test reads as plain steps: load a page, search, compare.
 */
#include <QEventLoop>
#include <QFile>
#include <QWebEngineView>

#include <gtest/gtest.h>
#include <memory>

#include "core/json.h"
#include "support/temp_folder.h"

using namespace velok;

namespace {

// The page function exactly as the bar sends it, taken from the front-end's source.
QString page_function()
{
    // VELOK_SRC_DIR is a string literal from the build. A file that can't be read gives an empty
    // text, which SetUp turns into a failure.
    QFile f(QStringLiteral(VELOK_SRC_DIR "/js/shared/find-in-page.js"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QString code = QString::fromUtf8(f.readAll());
    const qsizetype start = code.indexOf(QLatin1String("export function findInPage("));
    // The function ends at the first closing brace that stands alone at the start of a line, so
    // braces inside its body must be indented.
    const qsizetype end = code.indexOf(QLatin1String("\n}\n"), start);
    if (start < 0 || end < 0)
        return {};
    // The 7 skips "export ", which is not allowed inside the function that eval wraps around this
    // text. The 2 takes in the line break and the closing brace.
    return code.mid(start + 7, end + 2 - (start + 7));
}

class FindInTheEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_function = page_function();
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the function.
        ASSERT_FALSE(m_function.isEmpty());
        m_view = std::make_unique<QWebEngineView>();
        m_view->resize(800, 600);
        m_view->show();
    }

    void load(const QString &body)
    {
        // The flag is shared with the callback, which may still fire after the wait has given up
        // and this function has returned.
        auto loaded = std::make_shared<bool>(false);
        // Connected before setHtml, so the signal can't be missed.
        auto c = QObject::connect(
            m_view->page(), &QWebEnginePage::loadFinished, [loaded](bool) { *loaded = true; });
        m_view->setHtml(QStringLiteral("<!doctype html><html><body>") + body
            + QStringLiteral("</body></html>"));
        const bool ok = test::wait_until([loaded] { return *loaded; }, 20000);
        QObject::disconnect(c);
        ASSERT_TRUE(ok);
    }

    // The value of a script's expression, as JSON.
    json eval(const QString &expression)
    {
        // An empty optional means no answer yet, which keeps it apart from an answer that is an
        // empty string.
        auto slot = std::make_shared<std::optional<QString>>();
        // The arrow function keeps findInPage out of the page's global scope, and JSON.stringify
        // lets any result travel back as one string.
        m_view->page()->runJavaScript(QStringLiteral("JSON.stringify((() => { ") + m_function
                + QStringLiteral("; return (") + expression + QStringLiteral("); })())"),
            [slot](const QVariant &v) { *slot = v.toString(); });
        if (!test::wait_until([slot] { return slot->has_value(); }, 20000))
            return json("no answer");
        // Exceptions are off: an answer that is not JSON becomes a discarded value and fails the
        // comparison instead of throwing.
        return json::parse(slot->value().toStdString(), nullptr, false);
    }

    json find(const json &options)
    {
        // JSON text is also a valid JavaScript expression, so the dumped options can stand as the
        // argument.
        return eval(QStringLiteral("findInPage(") + QString::fromStdString(options.dump())
            + QStringLiteral(")"));
    }

    // The count, the current match's position and what the page shows selected.
    struct Seen
    {
        int matches;
        int ordinal;
        std::string selected;
        std::string where;
    };
    Seen seen(const json &options)
    {
        const json r = find(options);
        // The selection is read by a second script, after the search has finished. Its anchor is a
        // text node, so the id comes from the parent element.
        const json sel = eval(
            QStringLiteral("{ text: String(getSelection()), where: getSelection().anchorNode ? "
                           "getSelection().anchorNode.parentElement.id : '' }"));
        // The fallbacks -1 and "?" match no expected value, so a missing member shows up as a
        // failure.
        return Seen { r.value("matches", -1), r.value("activeMatchOrdinal", -1),
            sel.value("text", std::string("?")), sel.value("where", std::string("?")) };
    }

    QString m_function;
    std::unique_ptr<QWebEngineView> m_view;
};

TEST_F(FindInTheEngine, MarksTheCurrentMatchAsTheSelectionAndSteps)
{
    // Only the words in a and b count. Text that is not displayed, script, style and noscript
    // content, and a word split over several nodes are no matches.
    load(QStringLiteral(
        "<p id=a>Alpha word here</p><p id=b>Another WORD there</p>"
        "<p style='display:none'>word hidden</p><div hidden>word</div>"
        "<script>var s = 'word';</script><style>.word{}</style><noscript>word</noscript>"
        "<p id=c>w<b>o</b>rd split over two nodes</p>"));
    // This engine has no highlight API: the current match is the page's selection.
    EXPECT_EQ(eval(QStringLiteral("typeof Highlight")), "undefined");

    struct Step
    {
        json options;
        int matches;
        int ordinal;
        const char *selected;
        const char *where;
    };
    // The steps build on each other. A new text starts at match 1, findNext goes from 2 round to
    // 1, and backwards from 1 round to 2. A text that is not found leaves the old selection in
    // place; only clear removes it.
    const Step steps[] = {
        { { { "text", "word" } }, 2, 1, "word", "a" },
        { { { "text", "word" }, { "findNext", true } }, 2, 2, "WORD", "b" },
        { { { "text", "word" }, { "findNext", true } }, 2, 1, "word", "a" },
        { { { "text", "word" }, { "findNext", true }, { "forward", false } }, 2, 2, "WORD", "b" },
        { { { "text", "Word" } }, 2, 1, "word", "a" },
        { { { "text", "absent" } }, 0, 0, "word", "a" },
        { { { "text", "absent" }, { "findNext", true } }, 0, 0, "word", "a" },
        { { { "text", "word" }, { "clear", true } }, 0, 0, "", "" },
    };
    int i = 0;
    for (const Step &s : steps) {
        const Seen got = seen(s.options);
        EXPECT_EQ(got.matches, s.matches) << "step " << i;
        EXPECT_EQ(got.ordinal, s.ordinal) << "step " << i;
        EXPECT_EQ(got.selected, s.selected) << "step " << i;
        EXPECT_EQ(got.where, s.where) << "step " << i;
        ++i;
    }
}

// The bar's closing takes away the match it selected, never the caret of the field the user
// types in: keys typed after the bar closes go on into that field.
TEST_F(FindInTheEngine, ClosingLeavesTheCaretOfTheFieldInUse)
{
    load(QStringLiteral("<p id=a>some word</p><input id=f value=ab>"));
    // The comma expression focuses the field, puts the caret behind "ab" and returns the id of the
    // focused element, all in one script.
    ASSERT_EQ(eval(QStringLiteral("(document.getElementById('f').focus(), "
                                  "document.getElementById('f').setSelectionRange(2, 2), "
                                  "document.activeElement.id)")),
        "f");
    for (const json &options : { json { { "text", "absent" } }, json { { "clear", true } } })
        EXPECT_EQ(find(options).value("matches", -1), 0) << options.dump();
    // The letter goes in at the caret, so "abe" proves that both the focus and the position 2
    // survived.
    EXPECT_EQ(eval(QStringLiteral("(document.execCommand('insertText', false, 'e'), "
                                  "document.getElementById('f').value)")),
        "abe");
}

TEST_F(FindInTheEngine, CountsAtMostAThousandAndKeepsCharactersThatLowerCaseLonger)
{
    QString many;
    // 1200 matches lie in the page, and the count stops at 1000.
    for (int i = 0; i < 1200; ++i)
        many += QStringLiteral("ab ");
    load(QStringLiteral("<p id=m>") + many + QStringLiteral("</p><p id=t>İstanbul, İSTANBUL</p>"));
    EXPECT_EQ(seen({ { "text", "ab" } }).matches, 1000);

    // "İ" lower-cases to two units; the match still covers the page's own characters.
    const Seen city = seen({ { "text", "stanbul" } });
    EXPECT_EQ(city.matches, 2);
    EXPECT_EQ(city.selected, "stanbul");
    // Each "İ" before a match shifts lower-cased offsets by one: "STANBUL" starts at unit 11 of
    // the page's text but at 13 once both are lower-cased. Using the second number on the page
    // would select the wrong characters.
    const Seen second = seen({ { "text", "stanbul" }, { "findNext", true } });
    EXPECT_EQ(second.ordinal, 2);
    EXPECT_EQ(second.selected, "STANBUL");
    EXPECT_EQ(seen({ { "text", "İstanbul" } }).selected, "İstanbul");
}

TEST_F(FindInTheEngine, ANewDocumentStartsFromNothing)
{
    load(QStringLiteral("<p id=a>one two one</p>"));
    EXPECT_EQ(seen({ { "text", "one" } }).ordinal, 1);
    EXPECT_EQ(seen({ { "text", "one" }, { "findNext", true } }).ordinal, 2);
    // The new document has the same text, so only the lost state of the old page can explain a
    // return to match 1.
    load(QStringLiteral("<p id=a>one two one</p>"));
    // The same text with findNext on a fresh page searches anew.
    const Seen fresh = seen({ { "text", "one" }, { "findNext", true } });
    EXPECT_EQ(fresh.matches, 2);
    EXPECT_EQ(fresh.ordinal, 1);
}

} // namespace
