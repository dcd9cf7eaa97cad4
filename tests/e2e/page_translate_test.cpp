// Translation in the built program against a loopback translation service: the translate
// button translates a page in batches of at most four requests at a time and shows the original
// again on the next click; a page whose batches fail says so; a selection and a text typed into
// a field are translated in the popup, whose languages become the defaults.
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "e2e/tab_app.h"
#include "e2e/ui_launch.h"
#include "fakes/static_http_server.h"
#include "fakes/translation_fake.h"

using namespace velok;
using namespace velok::test;

namespace {

// Every line in capitals behind the target's code; a text holding "BROKEN" fails.
TranslationFake::Answer translate(const std::string &body)
{
    const json request = json::parse(body);
    const std::string text = request["text"].get<std::string>();
    if (text.find("BROKEN") != std::string::npos)
        return { 502, R"({"detail": "the service is down"})", std::chrono::milliseconds(0) };
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const auto at = text.find('\n', from);
        std::string line
            = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
        for (char &c : line)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        out += request["target_lang"].get<std::string>() + ":" + line;
        if (at == std::string::npos)
            break;
        out += '\n';
        from = at + 1;
    }
    json reply = { { "translatedText", out }, { "detectedLanguage", "en" } };
    return { 200, reply.dump(), std::chrono::milliseconds(30) };
}

QByteArray long_page(int paragraphs, const char *extra)
{
    QByteArray html = "<!doctype html><title>Long</title><body>";
    for (int i = 0; i < paragraphs; ++i)
        html += "<p>Paragraph number " + QByteArray::number(i) + " of the page</p>";
    html += extra;
    html += "</body>";
    return html;
}

class PageTranslate : public TabApp
{
protected:
    void start()
    {
        // 170 distinct texts: five batches, so two groups (4 and 1). Texts a page may use as
        // property names are texts all the same; code and a blank line are never sent.
        server.set_page("/",
            long_page(170,
                "<p id=proto>__proto__</p><p id=ctor>constructor</p><p id=spaced>\n   spaced out   "
                "\n</p>"
                "<pre id=code>int main() { return 0; }</pre>"
                "<textarea id=field></textarea>"));
        // 165 texts: the fifth batch (in the second group) fails.
        server.set_page("/partly", long_page(160, "<p>BROKEN one</p><p>BROKEN two</p>"));
        server.set_page(
            "/down", "<!doctype html><body><p>BROKEN right away</p><p>Other text</p></body>");
        // Paragraphs too long for one request stay as they are, and the toast says so.
        const QByteArray too_long = "<p>" + QByteArray("Long words ").repeated(200) + "</p>";
        server.set_page("/long", long_page(3, too_long.constData()));
        server.set_page("/only-long", "<!doctype html><body>" + too_long + "</body>");
        // A page that says it is German already, and one in English.
        server.set_page("/german",
            "<!doctype html><html lang=\"de-DE\"><title>Deutsch</title><body><p>Guten Tag, "
            "willkommen</p><p>Das Wetter</p></body></html>");
        server.set_page("/english",
            "<!doctype html><html lang=\"en\"><title>English</title><body><p>Good day, "
            "welcome</p></body></html>");
        // Past the first-start screen, which would take the clicks, in the interface's source
        // language, whose texts the toasts are checked against.
        root.write("data/settings/settings.json", R"({"welcomeDone": true, "language": "ru"})");
        app.debug_on();
        app.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
        app.env().insert(
            QStringLiteral("ZARN_E2E_MIRELO_BASE"), QString::fromStdString(service.base()));
        ASSERT_TRUE(start_with_ui(app, ui, debug_port));
        ASSERT_TRUE(ui.wait_for(QStringLiteral("!!window.__VELOK__"))) << ui.last_error();
        ASSERT_TRUE(
            ui.eval(QStringLiteral("__VELOK__.invoke('settings_update', "
                                   "{ patch: { translateTarget: 'de' } }).then(() => true)")))
            << ui.last_error();
        ASSERT_TRUE(ui.open_in_active_tab(QString::fromUtf8(server.url("/")))) << ui.last_error();
        ASSERT_TRUE(tab.connect_loaded(debug_port, QString::fromUtf8(server.url("/"))))
            << tab.last_error();
    }

    // The UI's toast, once it holds `part`.
    bool toast_says(const QString &part, int timeout_ms = 30000)
    {
        return ui.wait_for(
            QStringLiteral("document.getElementById('toast').textContent.includes(%1)")
                .arg(QString::fromStdString(json(part.toStdString()).dump())),
            timeout_ms);
    }
    void navigate(const QByteArray &path)
    {
        ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('tab_navigate', {id: null, url: '%1'})"
                                           ".then(() => true)")
                                .arg(QString::fromUtf8(server.url(path)))));
        ASSERT_TRUE(tab.wait_for(
            QStringLiteral("location.pathname === '%1' && document.readyState === 'complete'")
                .arg(QString::fromUtf8(path)),
            15000));
    }

    TranslationFake service { translate };
};

TEST_F(PageTranslate, TheButtonTranslatesInBatchesAndBringsTheOriginalBack)
{
    start();
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate"))) << ui.last_error();
    ASSERT_TRUE(toast_says(QStringLiteral("Страница переведена: Немецкий")));
    EXPECT_TRUE(tab.wait_for(
        QStringLiteral("document.documentElement.getAttribute('data-velok-translated') === 'de'")));
    EXPECT_EQ(tab.eval(QStringLiteral("document.querySelector('p').textContent")),
        json("de:PARAGRAPH NUMBER 0 OF THE PAGE"));
    EXPECT_EQ(tab.eval(QStringLiteral("document.getElementById('proto').textContent")),
        json("de:__PROTO__"));
    EXPECT_EQ(tab.eval(QStringLiteral("document.getElementById('ctor').textContent")),
        json("de:CONSTRUCTOR"));
    EXPECT_EQ(tab.eval(QStringLiteral("document.getElementById('spaced').textContent")),
        json("\n   de:SPACED OUT   \n"));
    EXPECT_EQ(tab.eval(QStringLiteral("document.getElementById('code').textContent")),
        json("int main() { return 0; }"));
    // 173 texts: five joined requests, never more than four at a time.
    EXPECT_EQ(service.bodies().size(), 5u);
    EXPECT_LE(service.most_at_once(), 4);
    EXPECT_GE(service.most_at_once(), 2);
    tab.screenshot(root.file(QStringLiteral("translated.png")));

    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    ASSERT_TRUE(toast_says(QStringLiteral("Показан оригинал страницы")));
    EXPECT_EQ(tab.eval(QStringLiteral("document.querySelector('p').textContent")),
        json("Paragraph number 0 of the page"));
    EXPECT_EQ(tab.eval(QStringLiteral("document.getElementById('proto').textContent")),
        json("__proto__"));
    EXPECT_EQ(
        tab.eval(QStringLiteral("document.documentElement.hasAttribute('data-velok-translated')")),
        json(false));
    // Shown translated again from what the page keeps: no new request.
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    EXPECT_TRUE(tab.wait_for(QStringLiteral(
        "document.querySelector('p').textContent === 'de:PARAGRAPH NUMBER 0 OF THE PAGE'")));
    EXPECT_EQ(service.bodies().size(), 5u);
}

TEST_F(PageTranslate, FailedBatchesAreReportedNotPassedOffAsASuccess)
{
    start();
    navigate("/partly");
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    ASSERT_TRUE(toast_says(QStringLiteral("не полностью")));
    EXPECT_EQ(tab.eval(QStringLiteral("document.querySelector('p').textContent")),
        json("de:PARAGRAPH NUMBER 0 OF THE PAGE"));
    EXPECT_EQ(tab.eval(QStringLiteral("[...document.querySelectorAll('p')].at(-1).textContent")),
        json("BROKEN two"));

    // A failure in the first group leaves the page as it was and says why.
    navigate("/down");
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    ASSERT_TRUE(toast_says(QStringLiteral("the service is down")));
    EXPECT_EQ(tab.eval(QStringLiteral("document.querySelectorAll('p')[1].textContent")),
        json("Other text"));
    EXPECT_EQ(
        tab.eval(QStringLiteral("document.documentElement.hasAttribute('data-velok-translated')")),
        json(false));

    // Paragraphs too long to send are named as what stayed untranslated...
    navigate("/long");
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    ASSERT_TRUE(toast_says(QStringLiteral("абзацы длиннее 2000 знаков не переводятся")));
    EXPECT_EQ(tab.eval(QStringLiteral("document.querySelector('p').textContent")),
        json("de:PARAGRAPH NUMBER 0 OF THE PAGE"));
    EXPECT_EQ(
        tab.eval(QStringLiteral("document.querySelectorAll('p')[3].textContent.slice(0, 11)")),
        json("Long words "));
    // ...and a page of nothing else says so rather than that it has no text.
    navigate("/only-long");
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    ASSERT_TRUE(toast_says(QStringLiteral("Текст страницы не переведён")));
    EXPECT_EQ(
        tab.eval(QStringLiteral("document.documentElement.hasAttribute('data-velok-translated')")),
        json(false));
}

// German is the target: a page that declares German is not sent to the service and says it
// is in that language already; an English page beside it is translated.
TEST_F(PageTranslate, APageInTheTargetLanguageIsNotSent)
{
    start();
    navigate("/german");
    const std::size_t before = service.bodies().size();
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    ASSERT_TRUE(toast_says(QStringLiteral("Страница уже на этом языке: Немецкий")));
    EXPECT_EQ(service.bodies().size(), before);
    EXPECT_EQ(tab.eval(QStringLiteral("document.querySelector('p').textContent")),
        json("Guten Tag, willkommen"));
    EXPECT_EQ(
        tab.eval(QStringLiteral("document.documentElement.hasAttribute('data-velok-translated')")),
        json(false));

    navigate("/english");
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    ASSERT_TRUE(toast_says(QStringLiteral("Страница переведена: Немецкий")));
    EXPECT_EQ(tab.eval(QStringLiteral("document.querySelector('p').textContent")),
        json("de:GOOD DAY, WELCOME"));
}

TEST_F(PageTranslate, ASelectionAndATypedTextAreTranslatedInThePopup)
{
    start();
    // The user selects one paragraph's text.
    ASSERT_TRUE(tab.eval(QStringLiteral(R"JS((() => {
  const p = document.querySelectorAll('p')[3];
  const r = document.createRange();
  r.selectNodeContents(p);
  getSelection().removeAllRanges();
  getSelection().addRange(r);
  return true;
})())JS")));
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    PageDriver popup;
    ASSERT_TRUE(popup.connect(debug_port, QStringLiteral("popup"))) << popup.last_error();
    ASSERT_TRUE(popup.wait_for(QStringLiteral("document.querySelector('.output')?.textContent === "
                                              "'de:PARAGRAPH NUMBER 3 OF THE PAGE'"),
        20000))
        << popup.eval(QStringLiteral("document.body.innerText"))->dump();
    EXPECT_TRUE(
        popup.wait_for(QStringLiteral("document.querySelector('.info').textContent.length > 0")));
    popup.screenshot(root.file(QStringLiteral("translate-popup.png")));

    // A selection that cannot be read (here the page's own getSelection throws) and an empty
    // one give no text and leave the kept selection to the card.
    const QString kept
        = QStringLiteral("__VELOK__.invoke('translate_payload').then((p) => p.text)");
    ASSERT_TRUE(tab.eval(QStringLiteral("window.__ownSelection = window.getSelection;"
                                        "window.getSelection = () => { throw new Error('no'); };"
                                        "true")));
    EXPECT_EQ(ui.eval(QStringLiteral("__VELOK__.invoke('translate_selection')")),
        json({ { "text", "" } }));
    EXPECT_EQ(ui.eval(kept), json("Paragraph number 3 of the page"));
    ASSERT_TRUE(tab.eval(QStringLiteral("window.getSelection = window.__ownSelection;"
                                        "getSelection().removeAllRanges(); true")));
    EXPECT_EQ(ui.eval(QStringLiteral("__VELOK__.invoke('translate_selection')")),
        json({ { "text", "" } }));
    EXPECT_EQ(ui.eval(kept), json("Paragraph number 3 of the page"));

    // Another target: the card translates again, and the pair becomes the default. The list
    // is clicked once the popup has grown to hold it: in a window still of the old height the
    // option lies below the fold, and its place moves when the window grows.
    ASSERT_TRUE(popup.click_on(QStringLiteral("[data-t='translate:target']")));
    ASSERT_TRUE(
        popup.wait_for(QStringLiteral("!!document.querySelector(\".lang-opt[data-code='fr']\") && "
                                      "Math.ceil(document.querySelector('.card')."
                                      "getBoundingClientRect().bottom) <= innerHeight")))
        << popup
               .eval(QStringLiteral("[innerHeight, document.querySelector('.card').offsetHeight]"))
               ->dump();
    ASSERT_TRUE(popup.click_on(QStringLiteral(".lang-opt[data-code='fr']")));
    ASSERT_TRUE(popup.wait_for(QStringLiteral(
        "document.querySelector('.output').textContent === 'fr:PARAGRAPH NUMBER 3 OF THE PAGE'")));
    const auto settings
        = ui.eval(QStringLiteral("__VELOK__.invoke('get_state').then((s) => s.settings)"));
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["translateTarget"], "fr");
    EXPECT_EQ((*settings)["translateSource"], "");

    // The shortcut, the native menu and the tab's context menu ("ui:command" "translate") read
    // the selection again while the card is open and show it in a card of its own.
    ASSERT_TRUE(tab.eval(QStringLiteral(R"JS((() => {
  const r = document.createRange();
  r.selectNodeContents(document.querySelectorAll('p')[5]);
  getSelection().removeAllRanges();
  getSelection().addRange(r);
  return true;
})())JS")));
    ASSERT_TRUE(ui.eval(
        QStringLiteral("__VELOK__.event.emit('ui:command', 'translate').then(() => true)")));
    PageDriver refreshed;
    ASSERT_TRUE(refreshed.connect(debug_port, QStringLiteral("popup"), 30000, { &popup }))
        << refreshed.last_error();
    ASSERT_TRUE(refreshed.wait_for(QStringLiteral("document.querySelector('.output')?.textContent "
                                                  "=== 'fr:PARAGRAPH NUMBER 5 OF THE PAGE'"),
        20000))
        << refreshed.eval(QStringLiteral("document.body.innerText"))->dump();
    // The UI holds the new card as its open popup (the old one's close did not take it off)...
    const QString pressed
        = QStringLiteral("document.getElementById('translate').classList.contains('pressed')");
    EXPECT_EQ(ui.eval(pressed), json(true));
    // ...so a click on the button while it is open closes it.
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    EXPECT_TRUE(wait_until([&] { return !refreshed.eval(QStringLiteral("true")); }, 10000));
    EXPECT_TRUE(ui.wait_for(QStringLiteral("!") + pressed));

    // A text the user types into a field, selected in it.
    ASSERT_TRUE(tab.eval(QStringLiteral("getSelection().removeAllRanges(), true")));
    ASSERT_TRUE(tab.click_on(QStringLiteral("#field")));
    ASSERT_TRUE(tab.type_text(QStringLiteral("typed words")));
    ASSERT_TRUE(tab.select_all());
    ASSERT_TRUE(ui.click_on(QStringLiteral("#translate")));
    PageDriver second;
    ASSERT_TRUE(second.connect(debug_port, QStringLiteral("popup"), 30000, { &popup, &refreshed }))
        << second.last_error();
    EXPECT_TRUE(second.wait_for(
        QStringLiteral("document.querySelector('.output')?.textContent === 'fr:TYPED WORDS'"),
        20000))
        << second.eval(QStringLiteral("document.body.innerText"))->dump();
}

} // namespace
