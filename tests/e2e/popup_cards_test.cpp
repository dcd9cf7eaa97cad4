// The popup cards as the user sees them in the running program: every card readable in the light
// and the dark theme with each accent, and the app menu's groups opened whole and usable.

#include <deque>
#include <gtest/gtest.h>
#include <sched.h>

#include "e2e/app_process.h"
#include "e2e/contrast.h"
#include "e2e/page_driver.h"
#include "e2e/ui_launch.h"
#include "fakes/static_http_server.h"
#include "fakes/translation_fake.h"

using namespace velok;
using namespace velok::test;

namespace {

// The centre of the first row with a hint that lies inside the popup, and the row's data-t.
const char *const k_hint_row = R"JS((() => {
  for (const row of document.querySelectorAll('.item')) {
    const r = row.getBoundingClientRect();
    if (row.querySelector('.hint') && r.top >= 0 && r.bottom <= innerHeight)
      return [r.x + r.width / 2, r.y + r.height / 2, row.dataset.t];
  }
  return null;
})())JS";

// The card has come in whole: no entrance animation runs any more.
const char *const k_settled
    = "document.body.classList.contains('settled') && document.getAnimations().every((a) =>"
      " a.animationName !== 'item-in' || a.playState === 'finished')";

// Nothing that ends is still moving: an opened group's height, a row's hover colour.
const char *const k_still = "document.getAnimations().every((a) => a.playState !== 'running'"
                            " || !isFinite(a.effect.getComputedTiming().endTime))";

// The opened group is where the menu puts it once it has grown: shown whole, or scrolled up to
// its own row, or as far as the list scrolls. The list scrolls there on the height's
// transitionend, which comes after the transition has left the running animations.
const char *const k_group_placed = R"JS((() => {
  const list = document.querySelector('.list');
  const body = document.querySelector('.group-body.open');
  const row = document.querySelector('.group-row.open');
  if (!list || !body || !row) return false;
  const l = list.getBoundingClientRect();
  return body.getBoundingClientRect().bottom <= l.bottom + 0.5
    || row.getBoundingClientRect().top <= l.top + 0.5
    || list.scrollTop >= list.scrollHeight - list.clientHeight - 0.5;
})())JS";

class PopupCards : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.set_page("/login", "<!doctype html><title>Login</title><p>A page that signs in.");
        server.set_page("/other", "<!doctype html><title>Other</title><p>Another page.");
        app.env().insert(QStringLiteral("ZARN_E2E"), QStringLiteral("1"));
        app.env().insert(
            QStringLiteral("ZARN_E2E_MIRELO_BASE"), QString::fromStdString(service.base()));
        app.debug_on();
        ASSERT_TRUE(start_with_ui(app, ui, port));
        ASSERT_TRUE(ui.wait_for(
            QStringLiteral("document.querySelector('#app').dataset.tbPos === 'top'"), 30000))
            << ui.last_error();
        ASSERT_TRUE(ui.eval(QStringLiteral(R"JS((async () => {
  window.__closed = 0;
  window.__commands = [];
  await __VELOK__.event.listen('popup:closed', () => { window.__closed++; });
  await __VELOK__.event.listen('ui:command', (e) => window.__commands.push(e.payload));
  return true;
})())JS"))) << ui.last_error();
    }
    void TearDown() override { EXPECT_EQ(app.stop(), 0); }

    // Opens a popup of `kind` where the UI page would put it and connects to its page once the
    // card has settled.
    PageDriver *open(const std::string &kind)
    {
        const auto closed = ui.eval(QStringLiteral("window.__closed"));
        const bool was_open = !popups.empty();
        if (was_open) {
            if (!ui.eval(QStringLiteral("__VELOK__.invoke('popup_close').then(() => true)")))
                return nullptr;
            if (!ui.wait_for(QStringLiteral("window.__closed > %1").arg(closed->get<int>())))
                return nullptr;
        }
        const int height = kind == "translate" ? 360 : 460;
        const int width = kind == "notifications" || kind == "appmenu" ? 380
            : kind == "translate"                                      ? 420
            : kind == "voice"                                          ? 400
            : kind == "password"                                       ? 360
                                                                       : 300;
        if (!ui.eval(QStringLiteral("__VELOK__.invoke('popup_open', { kind: '%1', x: 900, y: 80,"
                                    " width: %2, height: %3, up: false }).then(() => true)")
                         .arg(QString::fromStdString(kind))
                         .arg(width)
                         .arg(height)))
            return nullptr;
        std::vector<const PageDriver *> before;
        for (const PageDriver &p : popups)
            before.push_back(&p);
        PageDriver &p = popups.emplace_back();
        if (!p.connect(port, QStringLiteral("popup.html"), 30000, before))
            return nullptr;
        if (!p.wait_for(QStringLiteral("location.pathname.endsWith('/popup.html') && "
                                       "window.__POPUP_KIND === '%1'")
                            .arg(QString::fromStdString(kind)),
                20000)
            || !p.wait_for(QString::fromLatin1(k_settled), 20000))
            return nullptr;
        return &p;
    }

    // A page in a new active tab offers a login, as the tab page script does once a form was
    // sent; `tab` is connected to it.
    void offer_login(PageDriver &tab)
    {
        ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: '%1', active:"
                                           " true }).then(() => true)")
                                .arg(QString::fromUtf8(server.url("/login"))),
            30000))
            << ui.last_error();
        ASSERT_TRUE(tab.connect_loaded(port, QString::fromUtf8(server.url("/login"))))
            << tab.last_error();
        ASSERT_TRUE(tab.eval_isolated(QStringLiteral("__VELOK__.invoke('password_offer', {"
                                                     " username: 'ann@example.org', password:"
                                                     " 'secret-1' }).then(() => __VELOK__.invoke("
                                                     "'password_submitted')).then(() => true)")))
            << tab.last_error();
    }

    StaticHttpServer server;
    TranslationFake service { [](const std::string &body) {
        const auto asked = json::parse(body);
        return TranslationFake::Answer {
            200,
            json { { "translatedText", "Übersetzt: " + asked["text"].get<std::string>() } }.dump()
        };
    } };
    TempFolder root;
    AppProcess app { root };
    PageDriver ui;
    int port = 0;
    std::deque<PageDriver> popups;
};

// The program started on two of this computer's processors, as on a small computer: the voice
// modes that need more do not fit it and the voice card warns about them.
class PopupCardsOnASmallComputer : public PopupCards
{
protected:
    void SetUp() override
    {
        cpu_set_t all;
        CPU_ZERO(&all);
        ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        // The program and its engine's processes inherit it when they start; this process has
        // all of them again right after.
        ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
        PopupCards::SetUp();
        ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
    }
};

} // namespace

// Every card's texts against their backgrounds, in both themes, with each accent of the theme;
// the save-password card with an offer of a page, the app menu with its groups opened.
TEST_F(PopupCards, EveryCardIsReadableInBothThemesWithEachAccent)
{
    PageDriver tab;
    ASSERT_NO_FATAL_FAILURE(offer_login(tab));

    const std::optional<json> accents
        = ui.eval(QStringLiteral("vkTheme.ACCENTS.map((a) => a.color)"));
    ASSERT_TRUE(accents && accents->size() == 6) << ui.last_error();
    const char *kinds[]
        = { "appmenu", "profile", "password", "notifications", "voice", "translate" };
    for (const char *theme : { "light", "dark" }) {
        for (const json &accent : *accents) {
            ASSERT_TRUE(ui.eval(
                QStringLiteral("__VELOK__.invoke('settings_update', { patch: {"
                               " theme: '%1', accent: '%2' } }).then(() => true)")
                    .arg(QLatin1String(theme), QString::fromStdString(accent.get<std::string>()))))
                << ui.last_error();
            for (const char *kind : kinds) {
                SCOPED_TRACE(std::string(kind) + " in " + theme + " with " + accent.dump());
                PageDriver *p = open(kind);
                ASSERT_TRUE(p) << (popups.empty() ? ui.last_error() : popups.back().last_error());
                ASSERT_EQ(
                    p->eval(QStringLiteral("document.documentElement.dataset.theme")), json(theme));
                if (std::string(kind) == "appmenu") {
                    // The groups' rows too: each opened by its arrow, the last one stays open;
                    // then the pointer rests on a row with a hint, so the rows are read as they
                    // are and one of them as under the pointer.
                    for (const char *group : { "app:tools", "app:toolbar", "app:settings" }) {
                        ASSERT_TRUE(p->click_on(
                            QStringLiteral("[data-t=\"%1\"] + .more").arg(QLatin1String(group))))
                            << p->last_error();
                        ASSERT_TRUE(p->wait_for(QStringLiteral(
                            "document.querySelectorAll('.group-row.open').length === 1")));
                        ASSERT_TRUE(p->wait_for(
                            QStringLiteral("%1 && %2").arg(k_still, k_group_placed), 20000));
                        const auto first = p->eval(QString::fromLatin1(k_hint_row));
                        ASSERT_TRUE(first && first->is_array()) << p->last_error();
                        ASSERT_TRUE(p->call("Input.dispatchMouseEvent",
                            { { "type", "mouseMoved" }, { "x", (*first)[0] }, { "y", (*first)[1] },
                                { "button", "none" } }));
                        ASSERT_TRUE(p->wait_for(
                            QStringLiteral("document.querySelector('[data-t=\"%1\"]')"
                                           ".matches(':hover')")
                                .arg(QString::fromStdString((*first)[2].get<std::string>()))));
                        const auto low
                            = low_texts(*p, QStringLiteral("document.getElementById('card')"));
                        ASSERT_TRUE(low) << p->last_error();
                        EXPECT_EQ((*low)["low"], json::array()) << group;
                    }
                }
                const auto low = low_texts(*p, QStringLiteral("document.getElementById('card')"));
                ASSERT_TRUE(low) << p->last_error();
                EXPECT_GT((*low)["seen"].get<int>(), 0);
                EXPECT_EQ((*low)["low"], json::array());
                if (accent == accents->front())
                    p->screenshot(root.file(QStringLiteral("popup-%1-%2.png")
                                                .arg(QLatin1String(kind), QLatin1String(theme))));
            }
        }
    }
}

// The save-password card asks about the page it came with: another tab loading leaves it
// open, and it goes when its own tab loads another page; the key button keeps the offer.
TEST_F(PopupCards, TheSaveCardClosesWhenItsPageIsLeft)
{
    const QString card_open
        = QStringLiteral("import('./app.js').then(({ ui }) => ui.popup.kind === 'password')");
    PageDriver tab;
    ASSERT_NO_FATAL_FAILURE(offer_login(tab));
    ASSERT_TRUE(ui.wait_for(card_open, 20000)) << ui.last_error();
    const int closed = ui.eval(QStringLiteral("window.__closed"))->get<int>();

    // A tab in the background loads a page: the card's page is still there.
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: '%1', active: false"
                                       " }).then(() => true)")
                            .arg(QString::fromUtf8(server.url("/other")))));
    ASSERT_TRUE(
        ui.wait_for(QStringLiteral("__VELOK__.invoke('tab_list').then((l) => l.tabs.some((t) =>"
                                   " t.url.endsWith('/other') && !t.loading))")))
        << ui.last_error();
    EXPECT_EQ(ui.eval(card_open), json(true));
    EXPECT_EQ(ui.eval(QStringLiteral("window.__closed")), json(closed));

    // Its own tab goes to another page: the card goes, the key button stays for the offer.
    ASSERT_TRUE(tab.eval(
        QStringLiteral("location.href = '%1'; true").arg(QString::fromUtf8(server.url("/other")))));
    EXPECT_TRUE(ui.wait_for(QStringLiteral("window.__closed > %1").arg(closed), 20000));
    EXPECT_EQ(ui.eval(card_open), json(false));
    EXPECT_EQ(ui.eval(QStringLiteral("document.getElementById('pw-key').hidden")), json(false));
}

// "Дополнительные инструменты" opens below its row whole, though the menu was already as high as a
// popup may be: its rows can be seen without scrolling by hand and take a real click.
TEST_F(PopupCards, AnOpenedMenuGroupIsShownWholeAndItsItemTakesAClick)
{
    PageDriver *menu = open("appmenu");
    ASSERT_TRUE(menu) << (popups.empty() ? ui.last_error() : popups.back().last_error());
    ASSERT_TRUE(menu->click_on(QStringLiteral("[data-t=\"app:tools\"]"))) << menu->last_error();
    // Its height has run its course.
    ASSERT_TRUE(menu->wait_for(QStringLiteral(
        "(() => { const b = document.querySelector('.group-row.open + .group-body'); return !!b &&"
        " b.getAnimations().length === 0 && getComputedStyle(b).visibility === 'visible'; })()")))
        << menu->last_error();
    // The opened group lies whole inside the list's visible part and inside the popup.
    const QString whole = QStringLiteral(R"JS((() => {
  const body = document.querySelector('.group-row.open + .group-body');
  const list = document.querySelector('#card > .list');
  const b = body.getBoundingClientRect(), l = list.getBoundingClientRect();
  const rows = [...body.querySelectorAll('.item')].map((i) => {
    const r = i.getBoundingClientRect();
    return r.height >= 28 && r.top >= l.top - 0.5 && r.bottom <= l.bottom + 0.5 && r.bottom <= innerHeight + 0.5;
  });
  return { rows, height: Math.round(b.height), content: body.scrollHeight };
})())JS");
    std::optional<json> seen;
    EXPECT_TRUE(wait_until(
        [&] {
            seen = menu->eval(whole);
            return seen && (*seen)["rows"] == json::array({ true, true })
                && (*seen)["height"] == (*seen)["content"];
        },
        5000))
        << seen.value_or(json()).dump();
    menu->screenshot(root.file(QStringLiteral("appmenu-tools-open.png")));

    // The menu grew into the room its window leaves it rather than scroll: "О Velok App" and
    // "Выход" are in sight below the opened group.
    const auto grown = menu->eval(QStringLiteral(R"JS((() => {
  const list = document.querySelector('#card > .list');
  const l = list.getBoundingClientRect();
  const inSight = (t) => { const r = document.querySelector('[data-t="' + t + '"]').getBoundingClientRect();
    return r.top >= l.top - 0.5 && r.bottom <= l.bottom + 0.5 && r.bottom <= innerHeight + 0.5; };
  return { room: window.__POPUP_MAX_HEIGHT, card: Math.ceil(document.getElementById('card').getBoundingClientRect().height),
    scrolls: list.scrollHeight > list.clientHeight + 0.5, about: inSight('app:about'), quit: inSight('quit') };
})())JS"));
    ASSERT_TRUE(grown) << menu->last_error();
    ASSERT_GT((*grown)["room"].get<double>(), 640) << grown->dump();
    EXPECT_GT((*grown)["card"].get<double>(), 640) << grown->dump();
    EXPECT_EQ((*grown)["scrolls"], json(false)) << grown->dump();
    EXPECT_EQ((*grown)["about"], json(true)) << grown->dump();
    EXPECT_EQ((*grown)["quit"], json(true)) << grown->dump();

    // Its first row, clicked where it is, runs its action: the UI gets "voice".
    const auto at = menu->eval(QStringLiteral(
        "(() => { const r = document.querySelector('.group-body [data-t=\"voice\"]')"
        ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()"));
    ASSERT_TRUE(at && at->is_array()) << menu->last_error();
    // The popup closes with the click, at times before the engine has confirmed the release:
    // what the click did is what counts.
    menu->click((*at)[0].get<double>(), (*at)[1].get<double>());
    EXPECT_TRUE(ui.wait_for(QStringLiteral("window.__commands.includes('voice')")))
        << ui.eval(QStringLiteral("window.__commands")).value_or(json()).dump();
}

// The voice card's controls are drawn in the card's own font, and everything of it, the
// slider's "80%" included, lies inside the card's padding: nothing touches its edge.
TEST_F(PopupCards, TheVoiceCardsControlsTakeItsFontAndStayInsideIt)
{
    PageDriver *p = open("voice");
    ASSERT_TRUE(p) << (popups.empty() ? ui.last_error() : popups.back().last_error());
    // The card's rows come with the engine's state, after the card has settled.
    ASSERT_TRUE(
        p->wait_for(QStringLiteral("!!document.querySelector('#card .voice-row.slider .value')")))
        << p->last_error();
    const auto seen = p->eval(QStringLiteral(R"JS((() => {
  const card = document.getElementById('card');
  const font = getComputedStyle(card).fontFamily;
  const c = card.getBoundingClientRect();
  const pad = parseFloat(getComputedStyle(card).paddingRight);
  const controls = [...card.querySelectorAll('button, select')];
  const other = controls.filter((e) => getComputedStyle(e).fontFamily !== font)
    .map((e) => e.tagName + ' ' + getComputedStyle(e).fontFamily);
  const out = [...card.querySelectorAll('*')].filter((e) => e.getClientRects().length
      && e.getBoundingClientRect().right > c.right - pad + 0.5)
    .map((e) => e.tagName + '.' + e.className + ' ' + (e.textContent || '').trim().slice(0, 20));
  return { controls: controls.length, other, out,
    value: (card.querySelector('.voice-row.slider .value') || {}).textContent || null };
})())JS"));
    ASSERT_TRUE(seen) << p->last_error();
    EXPECT_GT((*seen)["controls"].get<int>(), 2);
    EXPECT_EQ((*seen)["other"], json::array());
    EXPECT_EQ((*seen)["out"], json::array());
    EXPECT_TRUE((*seen)["value"].is_string()) << seen->dump();
    p->screenshot(root.file(QStringLiteral("voice-card.png")));
}

// The voice card's warning that the chosen mode may be too much for the computer reads in both
// themes.
TEST_F(PopupCardsOnASmallComputer, TheVoiceModeWarningIsReadableInBothThemes)
{
    for (const char *theme : { "light", "dark" }) {
        SCOPED_TRACE(theme);
        ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('settings_update', { patch: {"
                                           " theme: '%1' } }).then(() => true)")
                                .arg(QLatin1String(theme))))
            << ui.last_error();
        PageDriver *p = open("voice");
        ASSERT_TRUE(p) << (popups.empty() ? ui.last_error() : popups.back().last_error());
        ASSERT_TRUE(p->wait_for(QStringLiteral("!!document.querySelector('.voice-panel .warn')")))
            << p->eval(QStringLiteral("document.getElementById('card').innerText"))
                   .value_or(json())
                   .dump();
        const auto low = low_texts(*p, QStringLiteral("document.querySelector('.voice-panel')"));
        ASSERT_TRUE(low) << p->last_error();
        EXPECT_EQ((*low)["low"], json::array());
    }
}
