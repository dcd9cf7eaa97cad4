/*
 * Runs the front-end's page functions in a real web engine page and compares what they return, and
 * what they do to the page, with expected JSON. The fixture reads the two script modules as text,
 * cuts single functions out by name, and sends them to the page wrapped so that a result or an
 * exception comes back as a JSON string. The tests build their page with load, then call run,
 * value or expr on it. Element numbers live in the page, so a test takes a snapshot before it acts
 * on a number, and a new load discards them.
 */
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>
#include <memory>
#include <optional>

#include "core/json.h"
#include "support/temp_folder.h"

using namespace velok;

namespace {

// Returns an empty string when the file can't be opened. No error is raised here; page_function
// then finds nothing in the empty text, and its callers check for that.
QString source(const char *relative)
{
    QFile f(QStringLiteral(VELOK_SRC_DIR "/") + QLatin1String(relative));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// One page function exactly as the front-end ships it: its source text, taken from the module.
QString page_function(const QString &code, const QString &name)
{
    // The opening bracket is part of the search, so a name that is only the beginning of a longer
    // one does not match.
    const qsizetype start
        = code.indexOf(QStringLiteral("export function ") + name + QLatin1Char('('));
    // The function ends at the first closing brace that stands alone at the start of a line.
    // Nested braces have to be indented and the module has to use plain line feeds, or the cut
    // comes too early or not at all.
    const qsizetype end = code.indexOf(QLatin1String("\n}\n"), start);
    if (start < 0 || end < 0)
        return {};
    // Skips the 7 characters of "export ", which is not allowed inside an expression, and keeps
    // the line feed and brace at the end. With start 0 and end 28 this takes 23 characters from
    // position 7, the last one being the brace at 29.
    return code.mid(start + 7, end + 2 - (start + 7));
}

// A PNG of the given size as a data URL.
QString png(int width, int height)
{
    // A single flat colour is enough, since the tests only look at the size and the address of a
    // picture. Different sizes also give different data URLs.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

// Gives each test a fresh view and freshly read sources, so no element numbers or page listeners
// carry over from one test to another.
class PageFunctions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_scripts = source("js/agent/page-scripts.js");
        m_find = source("js/shared/find-in-page.js");
        m_helpers = page_function(m_scripts, QStringLiteral("installHelpers"));
        // A fatal failure in SetUp keeps the test body from running, so a missing module or a
        // renamed helper function is reported once, here.
        ASSERT_FALSE(m_helpers.isEmpty());
        m_view = std::make_unique<QWebEngineView>();
        // The tests rely on this height: the snapshot reports a viewport of 600, and Page Down
        // scrolls by 510, which is 85% of it.
        m_view->resize(800, 600);
        m_view->show();
    }

    // Replaces the page and waits until it has finished loading. The url becomes the page's own
    // address without being fetched, so relative links resolve against it and the functions see
    // its host. A timeout ends only this method, not the calling test.
    void load(const QString &body, const QString &url = QStringLiteral("https://shop.example/list"))
    {
        // Connected before setHtml so that the signal can't be missed. The flag records only that
        // loading ended, not whether it succeeded.
        auto loaded = std::make_shared<bool>(false);
        auto c = QObject::connect(
            m_view->page(), &QWebEnginePage::loadFinished, [loaded](bool) { *loaded = true; });
        m_view->setHtml(
            QStringLiteral("<!doctype html><html><head><title>Fixture</title></head><body>") + body
                + QStringLiteral("</body></html>"),
            QUrl(url));
        const bool ok = test::wait_until([loaded] { return *loaded; }, 20000);
        // Disconnected before the assertion can return, so that connections don't pile up over
        // several loads in one test.
        QObject::disconnect(c);
        ASSERT_TRUE(ok);
    }

    // Turns the asynchronous script call into a blocking one. The script should yield JSON text;
    // anything else parses to a discarded value instead of throwing, which is harmless where a
    // script is run only for its effect.
    json eval(const QString &script)
    {
        // Shared with the callback, because after a timeout the answer may still arrive when this
        // call has already returned.
        auto slot = std::make_shared<std::optional<QString>>();
        m_view->page()->runJavaScript(script, [slot](const QVariant &v) { *slot = v.toString(); });
        if (!test::wait_until([slot] { return slot->has_value(); }, 20000))
            return json("no answer");
        return json::parse(slot->value().toStdString(), nullptr, false);
    }

    // Runs a page function as the browser tools send it: helpers first, then the function, the
    // outcome as the JSON text of {ok, value} or {ok: false, error}.
    json run(const QString &name, const json &args = json::object())
    {
        // The page scripts are searched first and the find module second, so a test needs only the
        // function's name.
        QString fn = page_function(m_scripts, name);
        if (fn.isEmpty())
            fn = page_function(m_find, name);
        EXPECT_FALSE(fn.isEmpty()) << name.toStdString();
        // Brackets turn each function's text into an expression that can be called at once, and
        // the dumped arguments are valid as a script literal. An undefined result becomes null,
        // because JSON.stringify would otherwise leave out the value key.
        return eval(QStringLiteral("(() => { try { (") + m_helpers
            + QStringLiteral(")(); const v = (") + fn + QStringLiteral(")(")
            + QString::fromStdString(args.dump())
            + QStringLiteral(
                "); return JSON.stringify({ ok: true, value: v === undefined ? null : v"
                " }); } catch (e) { return JSON.stringify({ ok: false, error: "
                "String(e && e.message) }); } })()"));
    }

    // For calls that must succeed. A failure is recorded with the whole answer, and the test goes
    // on with null; use run where an error is expected.
    json value(const QString &name, const json &args = json::object())
    {
        const json r = run(name, args);
        EXPECT_EQ(r.value("ok", false), true) << r.dump();
        return r.value("value", json());
    }

    // Reads page state directly, without helpers and without catching exceptions, so it can check
    // what a page function really did.
    json expr(const QString &expression)
    {
        return eval(QStringLiteral("JSON.stringify(") + expression + QStringLiteral(")"));
    }

    QString m_scripts;
    QString m_find;
    QString m_helpers;
    std::unique_ptr<QWebEngineView> m_view;
};

TEST_F(PageFunctions, SnapshotNamesNumbersAndHidesSecrets)
{
    // Holds what must be masked (a password and a field named like a card number), what must be
    // left out (a hidden input and an undisplayed button), and a tall block that pushes the last
    // button out of view.
    load(QStringLiteral(
        "<main><h1>Catalogue</h1><p>Main   text\nhere.</p></main>"
        "<label for=n>Your name</label><input id=n value='Ann'>"
        "<input type=password name=pw value=secret>"
        "<input name=card_number value='4111 1111'>"
        "<input type=checkbox aria-label=Agree checked>"
        "<a href='/item?id=7'>Item</a><a href='https://other.example/x/y?z=1'>Away</a>"
        "<button disabled>Buy</button><select><option>Red</option><option>Blue</option></select>"
        "<div style='height:3000px'></div><button>Far</button>"
        "<input type=hidden name=h value=x><button style='display:none'>Ghost</button>"));
    const json snap = value(QStringLiteral("snapshot"));
    EXPECT_EQ(snap["title"], "Fixture");
    EXPECT_EQ(snap["url"], "https://shop.example/list");
    // The text comes from the main element alone, with runs of spaces and line breaks collapsed,
    // which makes 25 characters.
    EXPECT_EQ(snap["text"], "Catalogue Main text here.");
    EXPECT_EQ(snap["textTruncated"], 0);
    const std::vector<std::string> lines = snap["elements"].get<std::vector<std::string>>();
    // Both secrets appear as four bullets, written as UTF-8 bytes, although one has 6 characters
    // and the other 9, so the length isn't revealed either. A link within the site shows its path
    // and query; a link elsewhere shows host and path without the query.
    const std::vector<std::string> want = {
        "[1] input \"Your name\" value=\"Ann\"",
        "[2] input \"password\" value=\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\"",
        "[3] input \"text\" value=\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\"",
        "[4] checkbox \"Agree\" (checked)",
        "[5] link \"Item\" -> /item?id=7",
        "[6] link \"Away\" -> other.example/x/y",
        "[7] button \"Buy\" (disabled)",
        "[8] select \"RedBlue\" value=\"Red\"",
        "[9] button \"Far\" (offscreen)",
    };
    EXPECT_EQ(lines, want);
    EXPECT_EQ(snap["elementsDropped"], 0);
    EXPECT_EQ(snap["scroll"]["viewport"], 600);

    // Numbers stay with their elements; a new element gets the next number, never a reused one.
    eval(QStringLiteral("document.body.insertAdjacentHTML('afterbegin', '<button>New</button>')"));
    // The limit applies to the text and not to the elements: 5 of the 25 characters stay and 20
    // are reported as cut. The new button comes first in the page but gets 10, as 1 to 9 are
    // taken.
    const json again = value(QStringLiteral("snapshot"), { { "maxChars", 5 } });
    EXPECT_EQ(again["elements"][0], "[10] button \"New\"");
    EXPECT_EQ(again["elements"][1], "[1] input \"Your name\" value=\"Ann\"");
    EXPECT_EQ(again["text"], "Catal");
    EXPECT_EQ(again["textTruncated"], 20);

    // After a navigation the old numbers are gone.
    load(QStringLiteral("<button>Other</button>"));
    EXPECT_EQ(run(QStringLiteral("clickElement"), { { "id", 5 } })["error"],
        "Element [5] not found; take a new snapshot");
}

TEST_F(PageFunctions, SnapshotPutsDialogsFirstAndKeepsAHundredAndTwenty)
{
    QString many;
    for (int i = 0; i < 130; ++i)
        many += QStringLiteral("<button>b%1</button>").arg(i);
    // The dialog is last in the page and far below the view, so only its role can bring it to the
    // front.
    load(many
        + QStringLiteral("<div style='height:4000px'></div>"
                         "<div role=dialog><button>Close</button></div>"));
    const json snap = value(QStringLiteral("snapshot"));
    EXPECT_EQ(snap["elements"].size(), 120u);
    // 130 buttons and the one in the dialog make 131, and 131 - 120 = 11.
    EXPECT_EQ(snap["elementsDropped"], 11);
    // Numbers are given after the dialog has been moved up, so its button is 1 and the first of
    // the others is 2.
    EXPECT_EQ(snap["elements"][0], "[1] button \"Close\" (offscreen)");
    EXPECT_EQ(snap["elements"][1], "[2] button \"b0\"");
}

TEST_F(PageFunctions, ClickDispatchesThePointerSequenceOrHandsOverANewWindowLink)
{
    // The listeners sit on the document and record what bubbles up to it. The upper-case _BLANK
    // checks that the target is compared without regard to case.
    load(QStringLiteral(
        "<button id=b>Go</button><a id=out href='https://far.example/p' target=_BLANK>Out</a>"
        "<a id=self href='#x' target=_self>Self</a><span id=s>text</span>"
        "<script>window.seen = []; for (const t of ['pointerdown','mousedown','pointerup',"
        "'mouseup','click']) document.addEventListener(t, (e) => seen.push(t + ':' + e.target.id));"
        "</script>"));
    value(QStringLiteral("snapshot"));
    EXPECT_EQ(value(QStringLiteral("clickElement"), { { "id", 1 } }),
        json({ { "clicked", 1 }, { "name", "Go" } }));
    EXPECT_EQ(expr(QStringLiteral("seen")),
        json({ "pointerdown:b", "mousedown:b", "pointerup:b", "mouseup:b", "click:b" }));
    EXPECT_EQ(value(QStringLiteral("clickElement"), { { "id", 2 } }),
        json({ { "clicked", 2 }, { "name", "Out" }, { "newTab", "https://far.example/p" } }));
    // Still the five events of the first click: a link for a new window is only returned as
    // newTab, and nothing is dispatched to it.
    EXPECT_EQ(expr(QStringLiteral("seen.length")), 5);
    value(QStringLiteral("clickElement"), { { "id", 3 } });
    // A target of _self counts as an ordinary click, so the page itself follows the link.
    EXPECT_EQ(expr(QStringLiteral("location.hash")), "#x");
}

TEST_F(PageFunctions, TypingIntoFieldsSelectsAndEditables)
{
    // The submit handler cancels the submission; otherwise the page would navigate away and take
    // the log and the element numbers with it.
    load(QStringLiteral(
        "<form id=f><input id=i value='old'><textarea id=t></textarea>"
        "<select id=s><option value=r>Red</option><option value=b> Blue </option></select></form>"
        "<div id=e contenteditable=true>was</div><p id=p>plain</p><input id=lone>"
        "<script>window.log = []; for (const id of ['i','t','s']) for (const type of ['input',"
        "'change']) document.getElementById(id).addEventListener(type, () => log.push(id + ':' + "
        "type)); document.getElementById('f').addEventListener('submit', (e) => { "
        "e.preventDefault(); log.push('submit'); }); document.getElementById('lone')"
        ".addEventListener('keydown', (e) => log.push('key:' + e.key + e.keyCode));</script>"));
    // The form's own inputs first; the paragraph is not interactive, so number it by hand.
    value(QStringLiteral("snapshot"));
    // The snapshot has used 1 to 5, so the paragraph becomes 6. Without a number the last check
    // would get a "not found" error instead of the one about editing.
    eval(QStringLiteral("window.__zarn.idOf(document.getElementById('p'))"));
    struct Case
    {
        json args;
        const char *check;
        json want;
    };
    // The order matters: the second case appends "+" to the "new" left by the first. "Blue" finds
    // the option despite the spaces around its label and selects the value b. Submitting sends
    // Enter to the field outside the form, and submits the form for the field inside it.
    const Case cases[] = {
        { { { "id", 1 }, { "text", "new" } }, "document.getElementById('i').value", "new" },
        { { { "id", 1 }, { "text", "+" }, { "replace", false } },
            "document.getElementById('i').value", "new+" },
        { { { "id", 2 }, { "text", "multi\nline" } }, "document.getElementById('t').value",
            "multi\nline" },
        { { { "id", 3 }, { "text", "Blue" } }, "document.getElementById('s').value", "b" },
        { { { "id", 4 }, { "text", "now" } }, "document.getElementById('e').textContent", "now" },
        { { { "id", 5 }, { "text", "x" }, { "submit", true } }, "log.slice(-1)[0]", "key:Enter13" },
        { { { "id", 1 }, { "text", "go" }, { "submit", true } }, "log.slice(-1)[0]", "submit" },
    };
    for (const Case &c : cases) {
        const json r = value(QStringLiteral("typeText"), c.args);
        EXPECT_EQ(r["typed"], c.args["id"]) << c.args.dump();
        EXPECT_EQ(expr(QLatin1String(c.check)), c.want) << c.args.dump();
    }
    // The first two cases each fire input and then change, once per call and not once per
    // character.
    EXPECT_EQ(expr(QStringLiteral("log.slice(0, 4)")),
        json({ "i:input", "i:change", "i:input", "i:change" }));
    EXPECT_EQ(run(QStringLiteral("typeText"), { { "id", 3 }, { "text", "Green" } })["error"],
        "Option \"Green\" not found");
    EXPECT_EQ(run(QStringLiteral("typeText"), { { "id", 6 }, { "text", "x" } })["error"],
        "Element [6] is not editable");
}

TEST_F(PageFunctions, KeysScrollMoveTheFocusAndRespectACancelledKey)
{
    load(QStringLiteral(
        "<form id=f><input id=a><button id=go>Go</button></form><input id=b>"
        "<div style='height:5000px'></div>"
        "<script>window.log = []; document.getElementById('f').addEventListener('submit', (e) => {"
        " e.preventDefault(); log.push('submit'); });</script>"));
    // Key names are accepted in any case and with short forms: "down" is reported as ArrowDown.
    EXPECT_EQ(value(QStringLiteral("pressKey"), { { "key", "down" } }),
        json({ { "pressed", "ArrowDown" } }));
    EXPECT_EQ(expr(QStringLiteral("scrollY")), 40);
    value(QStringLiteral("pressKey"), { { "key", "PAGEDOWN" } });
    // Scrolling adds to the 40 from the arrow key, so this also shows that the earlier position
    // was kept.
    EXPECT_EQ(expr(QStringLiteral("scrollY")), 40 + 510);
    value(QStringLiteral("pressKey"), { { "key", "home" } });
    EXPECT_EQ(expr(QStringLiteral("scrollY")), 0);

    eval(QStringLiteral("document.getElementById('a').focus()"));
    value(QStringLiteral("pressKey"), { { "key", "Tab" } });
    EXPECT_EQ(expr(QStringLiteral("document.activeElement.id")), "go");
    eval(QStringLiteral("document.getElementById('a').focus()"));
    value(QStringLiteral("pressKey"), { { "key", "q" } });
    EXPECT_EQ(expr(QStringLiteral("document.getElementById('a').value")), "q");
    // The focus is still in the form's input after typing q, which is why Enter submits.
    value(QStringLiteral("pressKey"), { { "key", "enter" } });
    EXPECT_EQ(expr(QStringLiteral("log")), json({ "submit" }));

    // Added last, because from here on each key is cancelled. The function must then report this
    // and skip its own action, so the log stays at one submit.
    eval(QStringLiteral("document.addEventListener('keydown', (e) => e.preventDefault())"));
    EXPECT_EQ(value(QStringLiteral("pressKey"), { { "key", "Enter" } }),
        json({ { "pressed", "Enter" }, { "defaultPrevented", true } }));
    EXPECT_EQ(expr(QStringLiteral("log.length")), 1);

    // Scrolling by direction is not a key press, so the cancelling listener doesn't affect it.
    EXPECT_EQ(value(QStringLiteral("scrollPage"), { { "direction", "bottom" } })["y"],
        expr(QStringLiteral("document.documentElement.scrollHeight - innerHeight")));
}

TEST_F(PageFunctions, TextAndPhraseSearch)
{
    QString far;
    // The 300 letters before each word keep these matches well apart from one another, and the 20
    // paragraphs give more than 6000 characters for the truncation check.
    for (int i = 0; i < 20; ++i)
        far += QStringLiteral("<p>%1 price %2</p>").arg(QString(300, QLatin1Char('a')), i);
    load(QStringLiteral("<div class=c>First  block</div><div class=c>Second</div>"
                        "<p id=near>Price one, then a hundred characters of padding padding "
                        "padding padding padding padding padding padd PRICE two.</p>")
        + far);
    EXPECT_EQ(value(QStringLiteral("getText"), { { "selector", ".c" } }),
        json({ { "text", "First block\n\nSecond" }, { "truncated", 0 } }));
    const json cut = value(QStringLiteral("getText"), { { "maxChars", 10 } });
    EXPECT_EQ(cut["text"], "First bloc");
    EXPECT_GT(cut["truncated"].get<int>(), 6000);
    EXPECT_EQ(run(QStringLiteral("getText"), { { "selector", ".none" } })["error"],
        "Nothing matches selector .none");
    // The selector is invalid, so the browser itself throws. Its wording isn't ours, and only the
    // failure is checked.
    EXPECT_FALSE(run(QStringLiteral("getText"), { { "selector", "[[" } }).value("ok", true));

    const json found = value(QStringLiteral("findText"), { { "query", "price" } });
    // Two matches in the near paragraph, whatever their case, and 20 in the others. The total
    // counts all of them, while the list stops at 15 windows.
    EXPECT_EQ(found["total"], 22);
    ASSERT_EQ(found["matches"].size(), 15u);
    // The two near matches share one window.
    const std::string first = found["matches"][0];
    EXPECT_NE(first.find("Price one"), std::string::npos);
    EXPECT_NE(first.find("PRICE two"), std::string::npos);
    EXPECT_EQ(value(QStringLiteral("findText"), { { "query", "" } })["total"], 0);
}

TEST_F(PageFunctions, PicturesLargestFirstWithTheirTexts)
{
    const QString big = png(300, 200);
    const QString mid = png(120, 120);
    const QString small = png(40, 40);
    // The big picture appears twice and must be listed once, with its caption as text because its
    // first use has no alt. The SVG is the largest of all but must be left out.
    load(QStringLiteral("<head><meta property=og:image content='/og.png'></head>"
                        "<img src='%1' alt=' Mid  one '>"
                        "<figure><img src='%2'><figcaption>Big caption</figcaption></figure>"
                        "<img src='%3' alt=tiny><img src='%2' alt=again>"
                        "<img src=\"data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' "
                        "width='500' height='500'/>\">")
             .arg(mid, big, small));
    const json list = value(QStringLiteral("listImages"));
    // Big, middle and the og:image remain; the 40 pixel picture is below the default minimum. The
    // og:image has no known size, so it is kept with zeros and comes last.
    EXPECT_EQ(list["total"], 3);
    ASSERT_EQ(list["images"].size(), 3u);
    EXPECT_EQ(list["images"][0]["alt"], "Big caption");
    EXPECT_EQ(list["images"][0]["width"], 300);
    EXPECT_EQ(list["images"][1]["alt"], "Mid one");
    EXPECT_EQ(list["images"][2],
        json({ { "url", "https://shop.example/og.png" }, { "alt", "og:image" }, { "width", 0 },
            { "height", 0 } }));
    // Without a minimum the small picture counts too, making 4. The limit shortens the list but
    // not the total.
    EXPECT_EQ(
        value(QStringLiteral("listImages"), { { "minSize", 0 }, { "limit", 1 } })["total"], 4);
}

TEST_F(PageFunctions, SearchResultsOfTheEnginesAndTheFallback)
{
    struct Case
    {
        const char *url;
        const char *body;
        json want;
    };
    // The first case also has an ftp link and a second link to the same address, and both must be
    // dropped. Redirect links of the first two engines are unwrapped to their real targets. The
    // last host is no known engine, so results are found by headings, with the link inside or
    // around them, and a missing snippet is empty.
    const Case cases[] = {
        { "https://duckduckgo.com/?q=cats",
            "<div class=result><a class=result__a "
            "href='https://duckduckgo.com/l/?uddg=https%3A%2F%2Fcats.example%2F'>Cats *</a>"
            "<div class=result__snippet>All   about cats</div></div>"
            "<div class=result><a class=result__a href='ftp://files.example/'>Files</a></div>"
            "<div class=result><a class=result__a href='https://cats.example/'>Again</a></div>",
            json::array({ { { "title", "Cats *" }, { "url", "https://cats.example/" },
                { "snippet", "All about cats" } } }) },
        { "https://www.google.com/search?q=dogs",
            "<div id=search><div class=g><a "
            "href='https://www.google.com/url?q=https://dogs.example/a&sa=U'><h3>Dogs</h3></a>"
            "<div class=VwiC3b>Good dogs</div></div></div>",
            json::array({ { { "title", "Dogs" }, { "url", "https://dogs.example/a" },
                { "snippet", "Good dogs" } } }) },
        { "https://www.bing.com/search?q=x",
            "<ol><li class=b_algo><h2><a href='https://b.example/'>Bee</a></h2><div "
            "class=b_caption><p>Buzz</p></div></li></ol>",
            json::array({ { { "title", "Bee" }, { "url", "https://b.example/" },
                { "snippet", "Buzz" } } }) },
        { "https://ya.ru/search/?text=x",
            "<li class=serp-item><h2><a href='https://y.example/'>Yak</a></h2><div "
            "class=TextContainer>Hairy</div></li>",
            json::array({ { { "title", "Yak" }, { "url", "https://y.example/" },
                { "snippet", "Hairy" } } }) },
        { "https://search.other.example/?q=x",
            "<article><h3><a href='/r1'>Relative</a></h3><p>One</p></article><div><a "
            "href='https://two.example/'><h2>Two</h2></a></div>",
            json::array({ { { "title", "Relative" }, { "url", "https://search.other.example/r1" },
                              { "snippet", "One" } },
                { { "title", "Two" }, { "url", "https://two.example/" }, { "snippet", "" } } }) },
    };
    for (const Case &c : cases) {
        // The bodies come from memory, so no engine is contacted; only the address tells the
        // function which layout to expect.
        load(QString::fromUtf8(c.body), QString::fromUtf8(c.url));
        const json r = value(QStringLiteral("searchResults"));
        EXPECT_EQ(r["url"], c.url);
        EXPECT_EQ(r["results"], c.want) << c.url;
    }
    // Uses the page left by the last case, which has two results to choose from.
    EXPECT_EQ(value(QStringLiteral("searchResults"), { { "limit", 1 } })["results"].size(), 1u);
}

TEST_F(PageFunctions, AFailedFunctionReportsItsMessageAndAPageKeepsItsOwnHelpers)
{
    load(QStringLiteral("<p>x</p>"));
    // No snapshot has been taken, so not even 1 is a known number. The exception must arrive as an
    // ordinary answer with its message.
    EXPECT_EQ(run(QStringLiteral("clickElement"), { { "id", 1 } }),
        json({ { "ok", false }, { "error", "Element [1] not found; take a new snapshot" } }));
    // The find bar's function comes along for browser_find's marking.
    EXPECT_EQ(value(QStringLiteral("findInPage"), { { "text", "x" } })["matches"], 1);
}

} // namespace
