#include <gtest/gtest.h>

#include "e2e/app_process.h"
#include "e2e/contrast.h"
#include "e2e/page_driver.h"

using namespace velok;
using namespace velok::test;

namespace {

// The program on a fresh data folder, with its UI page reachable for the driver.
class UiPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        prepare();
        app.debug_on();
        app.start();
        const int port = app_port = app.debug_port();
        ASSERT_NE(port, 0) << app.output().toStdString();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        ASSERT_TRUE(page.connect(port, QStringLiteral("velok://app/index.html")))
            << page.last_error();
        // The start sequence ran to its end: the toolbar is laid out.
        ASSERT_TRUE(
            page.wait_for(QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'")))
            << page.last_error();
        // The page's own object, for the cases that drive its parts.
        ASSERT_TRUE(page.eval(QStringLiteral(
            "import('./app.js').then(({ ui }) => { window.__ui = ui; return true; })")))
            << page.last_error();
    }
    void TearDown() override { EXPECT_EQ(app.stop(), 0); }
    // What a case sets up before the program starts.
    virtual void prepare() { }

    // Runs a "ui:command" id as the native side sends it.
    void command(const char *id)
    {
        ASSERT_TRUE(page.eval(
            QStringLiteral("__VELOK__.event.emit('ui:command', '%1')").arg(QLatin1String(id))))
            << page.last_error();
    }

    bool truthy(const QString &expression)
    {
        std::optional<json> v = page.eval(expression);
        return v && *v == json(true);
    }

    TempFolder root;
    AppProcess app { root };
    PageDriver page;
    int app_port = 0;
};

// The same with an organisation's configuration, whose services the toolbar offers.
class UiPageWithServices : public UiPage
{
protected:
    void prepare() override
    {
        app.env().insert(QStringLiteral("ZARN_MIRELO_CONFIG"),
            root.write(QStringLiteral("corp.json"),
                R"({"host": "corp.example", "hash": "hash-1", "client_id": "velok",
                    "client_secret": "s3cret", "start_url": "https://pwa.corp.example/"})"));
    }
};

} // namespace

TEST_F(UiPage, FirstStartShowsTheWelcomeScreenOverACoveredPage)
{
    ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#welcome').hidden && "
                                             "document.body.classList.contains('welcome-open')")))
        << page.last_error();
    // Step 0: no way back, the main button starts the set-up, in the interface language.
    EXPECT_TRUE(truthy(QStringLiteral("document.querySelector('#wl-back').hidden")));
    EXPECT_EQ(page.eval(QStringLiteral("document.querySelector('#wl-next').textContent")),
        json("Start set-up"));
    EXPECT_TRUE(truthy(QStringLiteral("document.querySelector('#winctl').hidden === false")));
}

TEST_F(UiPage, ToolbarSettingsOpenTheAppearancePaneOnTheToolbarView)
{
    const QString view_shown = QStringLiteral(
        "(() => { const d = document.querySelector('#settings-dialog');"
        " const pane = d.querySelector('.st-pane[data-section=appearance]');"
        " return d.open && !pane.hidden && !pane.querySelector('.st-toolbar').hidden"
        " && pane.querySelector('.st-cards').hidden"
        " && pane.querySelectorAll('.tb-mini .mini-entry').length > 0; })()");
    command("app:toolbar-settings");
    ASSERT_TRUE(page.wait_for(view_shown)) << page.last_error();
    // One row per entry of the default layout (13 items and a divider).
    EXPECT_EQ(
        page.eval(QStringLiteral("document.querySelectorAll('#settings-dialog .tb-row').length")),
        json(14));

    // A position button of the list moves the real toolbar at once and saves the setting.
    ASSERT_TRUE(page.eval(QStringLiteral(
        "document.querySelectorAll('#settings-dialog .tb-positions .btn')[1].click()")));
    EXPECT_TRUE(
        truthy(QStringLiteral("document.querySelector('#app').dataset.tbPos === 'bottom'")));
    EXPECT_TRUE(page.wait_for(QStringLiteral(
        "__VELOK__.invoke('get_state').then((s) => s.settings.toolbar.position === 'bottom')")))
        << page.last_error();

    // Back to the cards stops the miniature; the card opens the view again.
    ASSERT_TRUE(page.eval(
        QStringLiteral("document.querySelector('#settings-dialog .st-toolbar .st-back').click()")));
    EXPECT_TRUE(truthy(QStringLiteral("!document.querySelector('#settings-dialog .st-cards').hidden"
                                      " && !document.querySelector('#settings-dialog .tb-mini')")));
    ASSERT_TRUE(page.eval(
        QStringLiteral("document.querySelector('#settings-dialog [data-card=toolbar]').click()")));
    ASSERT_TRUE(page.wait_for(view_shown)) << page.last_error();

    // The quick setup works on the toolbar itself: the dialog closes first.
    ASSERT_TRUE(page.eval(QStringLiteral(
        "[...document.querySelectorAll('#settings-dialog .tb-actions .btn')].pop().click()")));
    EXPECT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#settings-dialog').open"
                                             " && document.body.classList.contains('tb-editing') "
                                             "&& !!document.querySelector('#tb-quick')")))
        << page.last_error();
}

TEST_F(UiPage, UnknownCommandIdsChangeNothing)
{
    // Events arrive in order: once the known id acted, the unknown ones before it were seen.
    command("app:no-such-thing");
    command("settings-now");
    command("app:pane:nosuch");
    command("app:clear-data");
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.querySelector('#clear-dialog').open")))
        << page.last_error();
    EXPECT_EQ(page.eval(QStringLiteral(
                  "[...document.querySelectorAll('dialog[open]')].map((d) => d.id).join()")),
        json("clear-dialog"));
}

TEST_F(UiPage, PaneIdsOpenTheSettingsOnThatPane)
{
    // The app menu's "Настройки" row names the general pane.
    for (const char *pane : { "passwords", "general" }) {
        SCOPED_TRACE(pane);
        command((std::string("app:pane:") + pane).c_str());
        EXPECT_TRUE(page.wait_for(QStringLiteral("document.querySelector('#settings-dialog').open"
                                                 " && !document.querySelector('#settings-dialog "
                                                 ".st-pane[data-section=%1]').hidden")
                                      .arg(QLatin1String(pane))))
            << page.last_error();
        ASSERT_TRUE(
            page.eval(QStringLiteral("document.querySelector('#settings-dialog').close()")));
        ASSERT_TRUE(
            page.wait_for(QStringLiteral("!document.querySelector('#settings-dialog').open")));
    }
}

TEST_F(UiPage, CaptionTitleFollowsALanguageSwitch)
{
    ASSERT_TRUE(
        page.wait_for(QStringLiteral("document.querySelector('#win-max').title === 'Maximise'")))
        << page.last_error();
    // The language switch of the settings (and of the welcome screen) redraws the page's texts.
    command("settings");
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.querySelector('#settings-dialog').open")));
    ASSERT_TRUE(page.eval(QStringLiteral(
        "(async () => { document.querySelector('#settings-dialog [data-code=de]').click();"
        " [...document.querySelectorAll('#settings-dialog .st-pane[data-section=language] .btn')]"
        ".find((b) => !b.disabled).click(); return true; })()")))
        << page.last_error();
    EXPECT_TRUE(page.wait_for(
        QStringLiteral("document.querySelector('#win-max').title === 'Maximieren'"), 15000))
        << page.eval(QStringLiteral("document.querySelector('#win-max').title"))
               .value_or(json())
               .dump();
}

// With a debugging client attached (this test's driver), the UI's developer tools open in their
// own window and the program goes on.
TEST_F(UiPage, DeveloperToolsOfTheUiOpenWhileTheDebuggerIsAttached)
{
    ASSERT_TRUE(page.eval(QStringLiteral("__VELOK__.invoke('open_devtools', { target: 'ui' })")))
        << page.last_error() << app.output().toStdString();
    PageDriver tools;
    EXPECT_TRUE(tools.connect(app_port, QStringLiteral("devtools://"), 20000))
        << tools.last_error() << app.output().toStdString();
    // Twice over: the open window comes forward, and the command answers once it has.
    ASSERT_TRUE(page.eval(QStringLiteral("__VELOK__.invoke('open_devtools', { target: 'ui' })")))
        << page.last_error() << app.output().toStdString();
    EXPECT_EQ(tools.eval(QStringLiteral("1 + 1")), json(2))
        << tools.last_error() << app.output().toStdString();
    EXPECT_EQ(page.eval(QStringLiteral("1 + 1")), json(2)) << app.output().toStdString();
}

// Every text of the page stays readable in both themes with each accent: the window itself, each
// settings pane and the look view, an error in the chat, the updates pane's failed check and the
// quick setup's "На панели".
TEST_F(UiPage, ErrorAndStateTextsAreReadableInBothThemesWithEachAccent)
{
    const std::optional<json> accents
        = page.eval(QStringLiteral("vkTheme.ACCENTS.map((a) => a.color)"));
    ASSERT_TRUE(accents && accents->size() == 6) << page.last_error();
    ASSERT_TRUE(page.eval(QStringLiteral("__ui.welcome.open && document.querySelector("
                                         "'#wl-skip').click(), true")));
    // The chat's error: a task sent with no model set up.
    ASSERT_TRUE(page.eval(
        QStringLiteral("document.querySelector('#sidebar').classList.contains('hidden')"
                       " && __VELOK__.event.emit('ui:command', 'toggle-sidebar'), true")));
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("!document.querySelector('#sidebar').classList.contains('hidden')")));
    ASSERT_TRUE(page.eval(QStringLiteral("document.querySelector('#prompt').value = 'Hallo';"
                                         " document.querySelector('#send').click(); true")));
    ASSERT_TRUE(
        page.wait_for(QStringLiteral("!!document.querySelector('#messages .msg.error')"), 20000))
        << page.eval(QStringLiteral("document.querySelector('#messages').innerText"))
               .value_or(json())
               .dump();

    auto expect_readable = [&](const QString &root, const QString &only, const std::string &what) {
        const auto low = low_texts(page, root, only);
        ASSERT_TRUE(low) << what << ": " << page.last_error();
        EXPECT_GT((*low)["seen"].get<int>(), 0) << what;
        EXPECT_EQ((*low)["low"], json::array()) << what;
    };
    for (const char *theme : { "light", "dark" }) {
        for (const json &accent : *accents) {
            SCOPED_TRACE(std::string(theme) + " with " + accent.dump());
            ASSERT_TRUE(page.eval(
                QStringLiteral("__VELOK__.invoke('settings_update', { patch: {"
                               " theme: '%1', accent: '%2' } }).then(() => true)")
                    .arg(QLatin1String(theme), QString::fromStdString(accent.get<std::string>()))))
                << page.last_error();
            ASSERT_TRUE(
                page.wait_for(QStringLiteral("document.documentElement.dataset.theme === '%1'")
                                  .arg(QLatin1String(theme))));
            expect_readable(QStringLiteral("document.querySelector('#messages')"),
                QStringLiteral(".msg.error"), "the chat's error");
            // The window with the chat open: the user's message, "Senden", the tab strip.
            expect_readable(QStringLiteral("document.body"), QStringLiteral("*"), "the window");

            // Each settings pane, and the appearance pane's look view with its preview.
            command("settings");
            ASSERT_TRUE(
                page.wait_for(QStringLiteral("document.querySelector('#settings-dialog').open")));
            const std::optional<json> sections = page.eval(
                QStringLiteral("[...document.querySelectorAll('#settings-dialog .st-nav button')]"
                               ".filter((b) => !b.hidden).map((b) => b.dataset.section)"));
            ASSERT_TRUE(sections && !sections->empty()) << page.last_error();
            for (const json &section : *sections) {
                const QString id = QString::fromStdString(section.get<std::string>());
                ASSERT_TRUE(
                    page.eval(QStringLiteral("document.querySelector('#settings-dialog .st-nav "
                                             "[data-section=\"%1\"]').click(), true")
                                  .arg(id)));
                ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#settings-"
                                                         "dialog .st-pane[data-section=\"%1\"]')"
                                                         ".hidden")
                                              .arg(id)));
                expect_readable(QStringLiteral("document.querySelector('#settings-dialog')"),
                    QStringLiteral("*"), "the settings pane " + section.get<std::string>());
            }
            command("app:pane:appearance");
            ASSERT_TRUE(page.eval(QStringLiteral(
                "document.querySelector('#settings-dialog .st-card:not([data-card])').click(), "
                "true")));
            ASSERT_TRUE(page.wait_for(
                QStringLiteral("!document.querySelector('#settings-dialog .st-look').hidden")));
            expect_readable(QStringLiteral("document.querySelector('#settings-dialog .st-look')"),
                QStringLiteral("*"), "the look view");
            ASSERT_TRUE(
                page.eval(QStringLiteral("document.querySelector('#settings-dialog').close()")));

            // The updates pane's check fails: no update server answers this program.
            command("app:pane:updates");
            ASSERT_TRUE(page.wait_for(
                QStringLiteral("document.querySelector('#update-status').dataset.state === "
                               "'error'"),
                30000))
                << page.eval(QStringLiteral("document.querySelector('#update-status').textContent"))
                       .value_or(json())
                       .dump();
            expect_readable(QStringLiteral("document.querySelector('#updates')"),
                QStringLiteral("#update-status"), "the updates pane's error");

            // The quick setup of the toolbar, from the appearance pane's toolbar view.
            command("app:toolbar-settings");
            ASSERT_TRUE(page.wait_for(
                QStringLiteral("!!document.querySelector('#settings-dialog .tb-actions .btn')")));
            ASSERT_TRUE(page.eval(QStringLiteral(
                "[...document.querySelectorAll('#settings-dialog .tb-actions .btn')].pop()"
                ".click()")));
            ASSERT_TRUE(page.wait_for(QStringLiteral("!!document.querySelector('#tb-quick')")));
            expect_readable(QStringLiteral("document.querySelector('#tb-quick')"),
                QStringLiteral(".tb-entry small"), "the quick setup");
            ASSERT_TRUE(page.eval(
                QStringLiteral("document.dispatchEvent(new KeyboardEvent('keydown', { key: "
                               "'Escape', bubbles: true })), true")));
            ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#tb-quick')")));
        }
    }
}

// The welcome screen's steps read well in both themes with each accent, on the plain bars and on
// the accent-coloured ones its preview shows.
TEST_F(UiPage, WelcomeScreenIsReadableInBothThemesWithEachAccent)
{
    ASSERT_TRUE(page.wait_for(QStringLiteral("__ui.welcome.open")));
    const std::optional<json> accents
        = page.eval(QStringLiteral("vkTheme.ACCENTS.map((a) => a.color)"));
    ASSERT_TRUE(accents && accents->size() == 6) << page.last_error();
    // One step at a time: leaving a step saves its look before the next is shown.
    auto go = [&](int step) {
        for (int i = 0; i < 4; ++i) {
            const std::optional<json> now = page.eval(QStringLiteral("__ui.welcome.step"));
            ASSERT_TRUE(now && now->is_number()) << page.last_error();
            const int at = now->get<int>();
            if (at == step)
                return;
            const int next = at > step ? at - 1 : at + 1;
            ASSERT_TRUE(page.eval(QStringLiteral("document.querySelector('%1').click(), true")
                                      .arg(QLatin1String(at > step ? "#wl-back" : "#wl-next"))));
            ASSERT_TRUE(page.wait_for(QStringLiteral("__ui.welcome.step === %1").arg(next)));
        }
        FAIL() << "the welcome screen did not reach step " << step;
    };
    auto click = [&](const QString &selector) {
        ASSERT_TRUE(page.eval(
            QStringLiteral("document.querySelector('#welcome %1').click(), true").arg(selector)))
            << selector.toStdString() << ": " << page.last_error();
    };
    for (const char *theme : { "light", "dark" }) {
        for (const json &accent : *accents) {
            SCOPED_TRACE(std::string(theme) + " with " + accent.dump());
            go(1);
            click(QStringLiteral(".wl-seg[data-key=theme] [data-value=%1]")
                      .arg(QLatin1String(theme)));
            go(2);
            click(QStringLiteral(".wl-swatch[data-accent=\"%1\"]")
                      .arg(QString::fromStdString(accent.get<std::string>())));
            click(QStringLiteral(".wl-seg[data-key=chromeStyle] [data-value=accent]"));
            ASSERT_TRUE(page.wait_for(QStringLiteral("document.querySelector('#welcome')"
                                                     ".dataset.theme === '%1'")
                                          .arg(QLatin1String(theme))))
                << page.eval(QStringLiteral("document.querySelector('#welcome').dataset.theme"))
                       .value_or(json())
                       .dump();
            for (int step = 0; step < 4; ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                go(step);
                const auto low
                    = low_texts(page, QStringLiteral("document.querySelector('#welcome')"));
                ASSERT_TRUE(low) << page.last_error();
                EXPECT_GT((*low)["seen"].get<int>(), 0);
                EXPECT_EQ((*low)["low"], json::array());
            }
        }
    }
}

// However far the look view is scrolled, its preview covers none of the headings of its fields.
TEST_F(UiPage, LookViewPreviewCoversNoHeadingWhenScrolled)
{
    ASSERT_TRUE(page.eval(QStringLiteral("__ui.welcome.open && document.querySelector("
                                         "'#wl-skip').click(), true")));
    command("app:pane:appearance");
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.querySelector('#settings-dialog').open")));
    ASSERT_TRUE(page.eval(QStringLiteral(
        "document.querySelector('#settings-dialog .st-card:not([data-card])').click(), true")));
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("!document.querySelector('#settings-dialog .st-look').hidden")));
    // In the window of the usual size every field is in view at once, the chosen swatch's name
    // whole inside the pane.
    EXPECT_EQ(
        page.eval(QStringLiteral(
            "(() => { const c = document.querySelector('#settings-dialog .st-look-controls');"
            " const n = c.querySelector('.swatch.active .swatch-name').getBoundingClientRect();"
            " const b = c.getBoundingClientRect();"
            " return c.scrollHeight <= c.clientHeight + 1 && n.left >= b.left && n.right <= b.right"
            " && n.bottom <= b.bottom; })()")),
        json(true));
    // A shorter window scrolls the fields.
    ASSERT_TRUE(page.call("Emulation.setDeviceMetricsOverride",
        { { "width", 1400 }, { "height", 600 }, { "deviceScaleFactor", 0 }, { "mobile", false } }))
        << page.last_error();
    // Each heading's text against the preview, at every scroll position of the panes: the
    // headings the user can see and the preview hides.
    const std::optional<json> hidden = page.eval(QStringLiteral(R"JS((async () => {
  const panes = document.querySelector('#settings-dialog .st-panes');
  const look = panes.querySelector('.st-look');
  const preview = look.querySelector('.st-preview');
  const headings = [...look.querySelectorAll('.field')].map((f) => {
    const r = document.createRange();
    r.selectNodeContents([...f.childNodes].find((n) => n.nodeType === 3 && n.nodeValue.trim()));
    return r;
  });
  const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const out = [];
  // The boxes that scroll the view: the panes, or a part of the view itself.
  const scrollers = [panes, ...look.querySelectorAll('*')].filter((e) =>
    /auto|scroll/.test(getComputedStyle(e).overflowY) && e.scrollHeight - e.clientHeight >= 40);
  if (!scrollers.length) return ['nothing scrolls: the window is too tall for this case'];
  for (const box of scrollers) {
    for (let y = 0; y <= box.scrollHeight - box.clientHeight; y += 8) {
      box.scrollTop = y;
      await new Promise(requestAnimationFrame);
      const view = box.getBoundingClientRect();
      const p = preview.getBoundingClientRect();
      for (const h of headings) {
        const r = h.getBoundingClientRect();
        // The part of the heading that its box shows.
        const shown = { left: r.left, right: r.right, top: Math.max(r.top, view.top), bottom: Math.min(r.bottom, view.bottom) };
        if (shown.bottom <= shown.top) continue;
        if (meet(shown, p)) out.push(h.toString().trim() + ' at ' + box.scrollTop);
      }
    }
    box.scrollTop = 0;
  }
  return out.slice(0, 5);
})())JS"));
    ASSERT_TRUE(hidden) << page.last_error();
    EXPECT_EQ(*hidden, json::array());
}

// The toolbar view with every service of the configuration: each row keeps within the pane (the
// services' switches go on a line of their own and wrap there), nothing scrolls sideways, and the
// miniature shows the whole toolbar, its last button too.
TEST_F(UiPageWithServices, TheToolbarViewWrapsItsRowsAndShowsTheWholeToolbar)
{
    command("app:toolbar-settings");
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("(() => { const d = document.querySelector('#settings-dialog');"
                       " return d.open && d.querySelectorAll('.tb-row .tb-sub').length >= 7 + 2"
                       " && d.querySelectorAll('.tb-mini .mini-entry').length > 0; })()")))
        << page.last_error();
    const std::optional<json> seen = page.eval(QStringLiteral(R"JS((() => {
  const d = document.querySelector('#settings-dialog');
  const view = d.querySelector('.st-toolbar');
  const box = view.getBoundingClientRect();
  const out = [];
  for (const n of view.querySelectorAll('*')) {
    if (n.closest('.tb-mini-row')) continue;
    const r = n.getBoundingClientRect();
    if (r.width > 0 && r.right > box.right + 0.5) out.push(n.className || n.tagName);
  }
  let scrolls = [];
  for (let n = view; n && n !== d; n = n.parentElement)
    if (n.scrollWidth > n.clientWidth + 1 && getComputedStyle(n).overflowX !== 'hidden') scrolls.push(n.className);
  const services = [...d.querySelectorAll('.tb-row')].find((r) => r.querySelectorAll('.tb-sub').length >= 7);
  const note = services.querySelector('small');
  const mini = d.querySelector('.tb-mini').getBoundingClientRect();
  const entries = [...d.querySelectorAll('.tb-mini .mini-entry')];
  const last = entries[entries.length - 1].getBoundingClientRect();
  return { out, scrolls, noteLines: Math.round(note.getBoundingClientRect().height /
    parseFloat(getComputedStyle(note).lineHeight)), lastInside: last.right <= mini.right + 0.5,
    lastIsSettings: !!entries[entries.length - 1].querySelector('[data-mini-of="app-settings"]') };
})())JS"));
    ASSERT_TRUE(seen) << page.last_error();
    EXPECT_EQ((*seen)["out"], json::array()) << seen->dump();
    EXPECT_EQ((*seen)["scrolls"], json::array()) << seen->dump();
    EXPECT_EQ((*seen)["noteLines"], 1) << seen->dump();
    EXPECT_EQ((*seen)["lastInside"], true) << seen->dump();
    EXPECT_EQ((*seen)["lastIsSettings"], true) << seen->dump();
}

// Every field's placeholder reads at 4.5:1 on its field in both themes: the address bar, find,
// the agent's input, the chat search, the library's search and the new tab's search. The
// placeholder's colour is read from the engine's own placeholder element, which is what it
// draws.
TEST_F(UiPage, PlaceholdersAreReadableInBothThemes)
{
    ASSERT_TRUE(page.eval(QStringLiteral("__ui.welcome.open && document.querySelector("
                                         "'#wl-skip').click(), true")));
    ASSERT_TRUE(page.eval(QStringLiteral("__VELOK__.invoke('tab_create', { active: true })")))
        << page.last_error();
    PageDriver newtab;
    ASSERT_TRUE(newtab.connect_loaded(app_port, QStringLiteral("newtab.html")))
        << newtab.last_error();
    const QString fields
        = QStringLiteral("#address, #find-input, #prompt, #hist-filter, #lib-search");
    for (const char *theme : { "light", "dark" }) {
        SCOPED_TRACE(theme);
        ASSERT_TRUE(page.eval(QStringLiteral("__VELOK__.invoke('settings_update', { patch: {"
                                             " theme: '%1' } }).then(() => true)")
                                  .arg(QLatin1String(theme))))
            << page.last_error();
        ASSERT_TRUE(page.wait_for(QStringLiteral("document.documentElement.dataset.theme === '%1'")
                                      .arg(QLatin1String(theme))));
        // The find bar, the agent's panel with its chat search, and the library.
        command("find");
        ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#findbar').hidden")));
        ASSERT_TRUE(page.eval(
            QStringLiteral("document.querySelector('#sidebar').classList.contains('hidden')"
                           " && __VELOK__.event.emit('ui:command', 'toggle-sidebar'), true")));
        ASSERT_TRUE(page.wait_for(
            QStringLiteral("!document.querySelector('#sidebar').classList.contains('hidden')")));
        ASSERT_TRUE(page.eval(QStringLiteral("document.querySelector('#history').hidden"
                                             " && document.querySelector('#chat-history').click(),"
                                             " true")));
        ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#history').hidden")));
        const auto in_window = low_texts(page, QStringLiteral("document.body"), fields);
        ASSERT_TRUE(in_window) << page.last_error();
        EXPECT_EQ((*in_window)["seen"], json(4));
        EXPECT_EQ((*in_window)["low"], json::array());
        command("app:history");
        ASSERT_TRUE(page.wait_for(QStringLiteral("!!document.querySelector('#lib-search')"
                                                 ".getClientRects().length")));
        const auto in_library
            = low_texts(page, QStringLiteral("document.body"), QStringLiteral("#lib-search"));
        ASSERT_TRUE(in_library) << page.last_error();
        EXPECT_EQ((*in_library)["seen"], json(1));
        EXPECT_EQ((*in_library)["low"], json::array());
        ASSERT_TRUE(page.eval(QStringLiteral(
            "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true"
            " })), true")));
        // The new tab page loads again in the new look.
        ASSERT_TRUE(
            newtab.connect_loaded(app_port, QStringLiteral("theme=%1&").arg(QLatin1String(theme))))
            << newtab.last_error();
        ASSERT_TRUE(
            newtab.wait_for(QStringLiteral("document.documentElement.dataset.theme === '%1'")
                                .arg(QLatin1String(theme))));
        const auto on_newtab
            = low_texts(newtab, QStringLiteral("document.body"), QStringLiteral("#nt-q"));
        ASSERT_TRUE(on_newtab) << newtab.last_error();
        EXPECT_EQ((*on_newtab)["seen"], json(1));
        EXPECT_EQ((*on_newtab)["low"], json::array());
    }
}
