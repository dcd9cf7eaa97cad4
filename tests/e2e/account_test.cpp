// The account window in the built program, signed in against loopback fakes of the account
// services: each pane loads and saves, a PGP key pair made in the page is kept sealed and its
// public key sent, an avatar picked and cropped reaches the service as a 256 x 256 picture and the
// profile button, the theme reaches an infrastructure page in a tab, and the settings' avatar
// view switches between recent pictures. The user's steps are clicks and keys.
#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QtEndian>

#include <gtest/gtest.h>
#include <set>

#include "e2e/app_process.h"
#include "e2e/page_driver.h"
#include "e2e/sign_on_pages.h"
#include "fakes/account_fake.h"
#include "fakes/http_fake.h"
#include "infra/test_tokens.h"

using namespace velok;
using namespace velok::test;

namespace {

using F = AccountFake;

json body_of(const HttpFake::Request &r)
{
    return json::parse(r.body.toStdString(), nullptr, false);
}

// The last request of `method` to `path`, if any.
std::optional<HttpFake::Request> last(
    const HttpFake &fake, const QByteArray &path, const QByteArray &method)
{
    const QList<HttpFake::Request> all = fake.requests(path);
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->method == method)
            return *it;
    return std::nullopt;
}

int count(const HttpFake &fake, const QByteArray &path, const QByteArray &method)
{
    int n = 0;
    for (const HttpFake::Request &r : fake.requests(path))
        n += r.method == method;
    return n;
}

// Width and height of the first PNG in `bytes` (its header chunk), or 0 x 0.
std::pair<quint32, quint32> png_size(const QByteArray &bytes)
{
    const qsizetype at = bytes.indexOf("\x89PNG\r\n\x1a\n");
    if (at < 0 || bytes.size() < at + 24 || bytes.mid(at + 12, 4) != "IHDR")
        return { 0, 0 };
    const auto *p = reinterpret_cast<const uchar *>(bytes.constData() + at);
    return { qFromBigEndian<quint32>(p + 16), qFromBigEndian<quint32>(p + 20) };
}

// A picture that is not square, so that the crop is seen to happen.
QString write_picture(TempFolder &root, const QString &name, QColor colour)
{
    QImage image(480, 300, QImage::Format_RGB32);
    image.fill(colour);
    QPainter paint(&image);
    paint.fillRect(180, 90, 120, 120, Qt::white);
    paint.end();
    const QString path = root.file(name);
    image.save(path, "PNG");
    return path;
}

// With VELOK_E2E_SHOTS naming a folder, the pages are photographed there at each pane, so that
// a person can look at them; the run is the same without it.
// From the security pane's hub: the form for a new key pair (a small key, to stay quick),
// its passphrase typed twice.
void fill_new_key_form(PageDriver &page)
{
    ASSERT_TRUE(page.click_on(QStringLiteral("#tile-pgp")));
    ASSERT_TRUE(page.wait_for(QStringLiteral("!!document.querySelector('#pgp-status .badge')")));
    ASSERT_TRUE(page.eval(QStringLiteral("window.__PGP_TEST_BITS = 2048")));
    ASSERT_TRUE(page.click_on(QStringLiteral("#pgp-new")));
    ASSERT_TRUE(page.click_on(QStringLiteral("#pgp-pass")));
    ASSERT_TRUE(page.type_text(QStringLiteral("correct horse")));
    ASSERT_TRUE(page.click_on(QStringLiteral("#pgp-repeat")));
    ASSERT_TRUE(page.type_text(QStringLiteral("correct horse")));
}

void shot(PageDriver &page, const char *name)
{
    const QString folder = qEnvironmentVariable("VELOK_E2E_SHOTS");
    if (!folder.isEmpty())
        page.screenshot(folder + u'/' + QString::fromUtf8(name) + QStringLiteral(".png"));
}

QString literal(const std::string &text)
{
    return QString::fromStdString(json(text).dump());
}

// From now on the sign-in page signs nobody in: the infrastructure pages that the end of a
// session reloads stay signed out.
void stop_signing_in(HttpFake &fake)
{
    fake.on("/__pwa/signin", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
            "<!doctype html><title>Sign in</title>" };
    });
}

} // namespace

// The program signed in as "Тест Тестов" against the account services of `fake`, with the
// infrastructure's sign-in page open in a tab; `ui` drives the main window's page.
class AccountApp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QByteArray token = QByteArray::fromStdString(
            unsigned_jwt(R"({"name":"Тест Тестов","email":"test@corp.example","sub":"u-1",)"
                         R"("iss":"https://sso.corp.example/realms/test"})"));
        serve_sign_in_pages(fake, token, false);
        const QString config = write_corp_config(root, fake);
        app.debug_on();
        app.self_test(QString::fromUtf8(fake.base()));
        before_start();
        // VELOK_E2E_DISPLAY runs it on that X display instead of offscreen (to watch it).
        if (const QString display = qEnvironmentVariable("VELOK_E2E_DISPLAY"); !display.isEmpty()) {
            app.env().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            app.env().insert(QStringLiteral("DISPLAY"), display);
        }
        app.start();
        port = app.debug_port();
        ASSERT_NE(port, 0) << app.output().toStdString();
        ASSERT_TRUE(app.wait_for_output(QStringLiteral("ui loaded"))) << app.output().toStdString();
        ASSERT_TRUE(ui.connect(port, QStringLiteral("velok://app/index.html"))) << ui.last_error();
        ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('e2e_import_config', { path: %1 })")
                                .arg(literal(config.toStdString()))))
            << ui.last_error();
        // Signed in on the infrastructure's page in a tab, which stays open for the look.
        ASSERT_TRUE(
            ui.eval(QStringLiteral("__VELOK__.invoke('tab_create', { url: %1, active: true })")
                        .arg(literal((fake.base() + "/__pwa/signin").toStdString()))));
        ASSERT_TRUE(ui.wait_for(
            QStringLiteral("document.querySelector('#avatar').textContent === 'ТТ'"), 15000))
            << ui.last_error();
    }

    virtual void before_start() { }

    // Opens the account window's sessions pane with signing in again switched off, so that a
    // reloaded sign-in page cannot undo what a test ends.
    void open_sessions_pane(PageDriver &page)
    {
        stop_signing_in(fake);
        ASSERT_TRUE(
            ui.eval(QStringLiteral("__VELOK__.invoke('account_open', { section: 'security' })")))
            << ui.last_error();
        ASSERT_TRUE(page.connect(port, QStringLiteral("account.html"))) << page.last_error();
        ASSERT_TRUE(page.wait_for(
            QStringLiteral("document.querySelector('.pane.active')?.dataset.pane === 'security'"),
            20000))
            << page.last_error();
        ASSERT_TRUE(page.click_on(QStringLiteral("#tile-sessions")));
    }

    TempFolder root;
    HttpFake fake;
    AccountFake account { fake };
    AppProcess app { root };
    int port = 0;
    PageDriver ui;
};

TEST_F(AccountApp, PanesLoadAndSaveKeysAvatarAndLook)
{
    const QString first_picture = write_picture(root, QStringLiteral("first.png"), Qt::darkBlue);
    const QString second_picture = write_picture(root, QStringLiteral("second.png"), Qt::darkRed);

    // The profile card's "account" item opens the account page in the main window; its pop-out
    // link moves it into the account window.
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('popup_action', { id: 'account' })")))
        << ui.last_error();
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('#account-dialog').open && "
                                           "document.querySelector('#account-frame')."
                                           "contentDocument.querySelector('#f-name')?.value "
                                           "=== 'Тест Тестов'"),
        15000))
        << ui.last_error();
    shot(ui, "01-embedded");
    ASSERT_TRUE(ui.click_on(QStringLiteral("#popout"), QStringLiteral("#account-frame")))
        << ui.last_error();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, QStringLiteral("account.html"))) << page.last_error();
    EXPECT_TRUE(ui.wait_for(QStringLiteral("!document.querySelector('#account-dialog').open")));

    // General: the platform record and the realm's phone number load; a new number is saved
    // into the realm's record, the rest of it kept.
    ASSERT_TRUE(page.wait_for(QStringLiteral("document.querySelector('#f-name').value === 'Тест "
                                             "Тестов' && document.querySelector('#f-phone').value "
                                             "=== '+7 900 000-00-01'"),
        15000))
        << page.last_error();
    shot(page, "02-general");
    EXPECT_EQ(page.eval(QStringLiteral("document.querySelector('#f-email').value")),
        json("test@corp.example"));
    ASSERT_TRUE(page.click_on(QStringLiteral("#f-phone")));
    ASSERT_TRUE(page.select_all());
    ASSERT_TRUE(page.type_text(QStringLiteral("+7 900 111-22-33")));
    ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#phone-save').hidden")));
    ASSERT_TRUE(page.click_on(QStringLiteral("#phone-save")));
    ASSERT_TRUE(wait_until([&] { return count(fake, F::k_account, "POST") == 1; }, 10000));
    const json record = body_of(*last(fake, F::k_account, "POST"));
    EXPECT_EQ(record["attributes"]["phoneNumber"], json::array({ "+7 900 111-22-33" }));
    EXPECT_EQ(record["username"], "test");
    // The services' calls carry the user's token and the configuration's hash; the realm's
    // no cookie.
    const HttpFake::Request user = fake.requests(F::k_user).first();
    EXPECT_TRUE(user.header("authorization").startsWith("Bearer eyJ"));
    EXPECT_EQ(user.header("mirelo-hash"), "hash-1");
    EXPECT_FALSE(last(fake, F::k_account, "POST")->has_header("cookie"));

    // Notifications: the muted types load (the old "Organizer." name read as "Calendar."); one
    // more is muted and the whole set saved.
    ASSERT_TRUE(page.click_on(QStringLiteral(".nav button[data-pane='notifications']")));
    ASSERT_TRUE(page.wait_for(QStringLiteral(
        "(() => { const s = (id) => document.getElementById('sw-' + id); return "
        "s('Messenger.notice')?.checked === true && s('Mail.unread_mail').checked === false && "
        "s('Calendar.event_start_now').checked === false; })()")))
        << page.last_error();
    shot(page, "03-notifications");
    ASSERT_TRUE(page.click_on(QStringLiteral("#sw-Messenger\\.notice")));
    ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#notif-save').disabled")));
    ASSERT_TRUE(page.click_on(QStringLiteral("#notif-save")));
    ASSERT_TRUE(wait_until([&] { return count(fake, F::k_notification, "PUT") == 1; }, 10000));
    const json muted = body_of(*last(fake, F::k_notification, "PUT"))["mutedTypes"];
    ASSERT_TRUE(muted.is_array());
    EXPECT_EQ(muted.get<std::set<std::string>>(),
        (std::set<std::string> {
            "Mail.unread_mail", "Calendar.event_start_now", "Messenger.notice" }));

    // Security, sessions: both load; ending the other one asks first and removes it.
    ASSERT_TRUE(page.click_on(QStringLiteral(".nav button[data-pane='security']")));
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("document.querySelector('#hub-sessions-state').textContent.includes('2')")))
        << page.last_error();
    shot(page, "04-security");
    ASSERT_TRUE(page.click_on(QStringLiteral("#tile-sessions")));
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("!!document.querySelector('.session[data-current=\"0\"] .end')")));
    shot(page, "05-sessions");
    ASSERT_TRUE(page.click_on(QStringLiteral(".session[data-current='0'] .end")));
    ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#ask').hidden")));
    ASSERT_TRUE(page.click_on(QStringLiteral("#ask-yes")));
    ASSERT_TRUE(
        page.wait_for(QStringLiteral("document.querySelectorAll('.session').length === 1")));
    EXPECT_EQ(count(fake, F::k_other_session, "DELETE"), 1);

    // Security, PGP: a pair made in the page (a small key, to stay quick) goes out public and is
    // kept here sealed, its passphrase included.
    ASSERT_TRUE(page.click_on(QStringLiteral("#sec-sessions .back")));
    ASSERT_NO_FATAL_FAILURE(fill_new_key_form(page));
    shot(page, "06-pgp-form");
    ASSERT_TRUE(page.click_on(QStringLiteral("#pgp-submit")));
    ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#pgp-actions').hidden && "
                                             "document.querySelector('#pgp-form').hidden"),
        30000))
        << page.eval(QStringLiteral("document.querySelector('#pgp-error').textContent"))
               .value_or(json())
               .dump();
    shot(page, "07-pgp-keys");
    ASSERT_EQ(count(fake, F::k_pgp, "POST"), 1);
    const std::string uploaded
        = body_of(*last(fake, F::k_pgp, "POST")).value("public_key", std::string());
    EXPECT_NE(uploaded.find("-----BEGIN PGP PUBLIC KEY BLOCK-----"), std::string::npos);
    const auto stored_keys
        = page.eval(QStringLiteral("__VELOK__.invoke('account_pgp', { op: 'get' })"));
    ASSERT_TRUE(stored_keys && stored_keys->is_object()) << page.last_error();
    EXPECT_EQ((*stored_keys)["publicKey"], uploaded);
    EXPECT_NE((*stored_keys)["privateKey"].get<std::string>().find(
                  "-----BEGIN PGP PRIVATE KEY BLOCK-----"),
        std::string::npos);
    EXPECT_EQ((*stored_keys)["passphrase"], "correct horse");
    const QByteArray sealed = root.read(QStringLiteral("data/secure/mirelo-storage.json"));
    EXPECT_TRUE(sealed.startsWith("VKVAULT1"));
    EXPECT_FALSE(sealed.contains("PGP PRIVATE KEY"));
    EXPECT_FALSE(sealed.contains("correct horse"));

    // Theme: dark and blue, saved into the platform record, the look cookies and the page of the
    // infrastructure open in the tab.
    ASSERT_TRUE(page.click_on(QStringLiteral(".nav button[data-pane='theme']")));
    ASSERT_TRUE(page.click_on(QStringLiteral("#t-dark")));
    ASSERT_TRUE(page.click_on(QStringLiteral("[data-preset='preset3']")));
    ASSERT_TRUE(page.wait_for(QStringLiteral("!document.querySelector('#theme-apply').disabled && "
                                             "document.querySelector('#preview.dark') !== null")));
    ASSERT_TRUE(page.click_on(QStringLiteral("#theme-apply")));
    ASSERT_TRUE(wait_until([&] { return count(fake, F::k_settings, "PATCH") == 1; }, 10000));
    const json settings = body_of(*last(fake, F::k_settings, "PATCH"));
    EXPECT_EQ(settings["color_scheme"], "dark");
    EXPECT_EQ(settings["primary_color"], "preset3");
    EXPECT_EQ(settings["language"], "en");
    ASSERT_TRUE(page.wait_for(
        // Done: the button no longer spins and the page has said so.
        QStringLiteral("!document.querySelector('#theme-apply .spinner') && "
                       "!document.querySelector('#toast').hidden")));
    shot(page, "08-theme");
    const auto context = page.eval(QStringLiteral("__VELOK__.invoke('account_context')"), 30000);
    ASSERT_TRUE(context) << page.last_error();
    EXPECT_EQ((*context)["cookies"]["color_scheme"], "dark");
    EXPECT_EQ((*context)["cookies"]["primary_color"], "preset3");
    PageDriver tab;
    ASSERT_TRUE(tab.connect(port, QStringLiteral("/__pwa/signin"))) << tab.last_error();
    EXPECT_TRUE(tab.wait_for(
        QStringLiteral(
            "localStorage.getItem('mui-mode') === 'dark' && JSON.parse(JSON.parse("
            "localStorage.getItem('persist:root')).themeSettings).primaryColor === 'preset3'"),
        15000))
        << tab.last_error();

    // Avatar: a picture picked and cropped in the general pane reaches the service as a
    // 256 x 256 PNG and shows on the profile button.
    ASSERT_TRUE(page.click_on(QStringLiteral(".nav button[data-pane='general']")));
    ASSERT_TRUE(page.set_files(QStringLiteral("#avatar-file"), { first_picture }))
        << page.last_error();
    ASSERT_TRUE(page.wait_for(QStringLiteral("!!document.querySelector('.crop-veil')")))
        << page.last_error();
    shot(page, "09-cropper");
    ASSERT_TRUE(page.click_on(QStringLiteral(".crop-buttons .primary")));
    ASSERT_TRUE(wait_until([&] { return count(fake, F::k_upload, "POST") == 1; }, 15000));
    const HttpFake::Request upload = *last(fake, F::k_upload, "POST");
    EXPECT_TRUE(upload.header("content-type").startsWith("multipart/form-data"));
    EXPECT_TRUE(upload.body.contains("name=\"image\""));
    EXPECT_TRUE(upload.body.contains("filename=\"avatar.png\""));
    EXPECT_EQ(png_size(upload.body), std::make_pair(quint32(256), quint32(256)));
    EXPECT_FALSE(upload.has_header("authorization"));
    EXPECT_TRUE(ui.wait_for(QStringLiteral(
        "document.querySelector('#avatar').style.backgroundImage.includes('data:image/png')")));
    EXPECT_TRUE(page.wait_for(QStringLiteral(
        "document.querySelector('#big-avatar').style.backgroundImage.includes('data:image/')")));

    // The settings' avatar view: a second picture picked there, then the first one chosen again
    // from the recent ones.
    ASSERT_TRUE(
        ui.eval(QStringLiteral("__VELOK__.invoke('popup_action', { id: 'app:pane:appearance' })")));
    ASSERT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('#settings-dialog').open")));
    ASSERT_TRUE(ui.click_on(QStringLiteral("[data-card='avatar']"))) << ui.last_error();
    ASSERT_TRUE(ui.wait_for(
        QStringLiteral("document.querySelectorAll('.st-avatar-tile').length === 1 && "
                       "document.querySelector('.st-avatar-tile.current')?.dataset.index === '0'")))
        << ui.last_error();
    ASSERT_TRUE(ui.set_files(QStringLiteral(".st-avatar-file"), { second_picture }))
        << ui.last_error();
    ASSERT_TRUE(ui.wait_for(QStringLiteral("!!document.querySelector('.crop-veil')")));
    ASSERT_TRUE(ui.click_on(QStringLiteral(".crop-buttons .primary")));
    ASSERT_TRUE(ui.wait_for(
        QStringLiteral("document.querySelectorAll('.st-avatar-tile').length === 2"), 15000))
        << ui.last_error();
    EXPECT_EQ(count(fake, F::k_upload, "POST"), 2);
    shot(ui, "10-settings-avatar");
    const QString avatar_src
        = QStringLiteral("document.querySelector('#avatar').style.backgroundImage");
    const QString first_tile = QStringLiteral(
        "document.querySelector('.st-avatar-tile[data-index=\"1\"] .st-avatar-pic').style."
        "backgroundImage");
    ASSERT_TRUE(ui.wait_for(avatar_src + " !== " + first_tile));
    ASSERT_TRUE(ui.click_on(QStringLiteral(".st-avatar-tile[data-index='1'] .st-avatar-pic")));
    ASSERT_TRUE(ui.wait_for(
        QStringLiteral("document.querySelector('.st-avatar-tile.current')?.dataset.index === '1'")))
        << ui.last_error();
    EXPECT_TRUE(ui.wait_for(avatar_src + " === " + first_tile));
    shot(ui, "11-settings-avatar-used");
    // The service gets the picture chosen again, too.
    EXPECT_TRUE(wait_until([&] { return count(fake, F::k_upload, "POST") == 3; }, 10000));

    EXPECT_EQ(app.stop(), 0);
}

TEST_F(AccountApp, ServiceFailuresAreShownAndKeepTheStoredKeys)
{
    fake.on(F::k_notification, [](const HttpFake::Request &) {
        return HttpFake::Reply { 500, { { "Content-Type", "application/json" } },
            R"({"detail":"storage is down"})" };
    });
    fake.on(F::k_pgp, [](const HttpFake::Request &) {
        return HttpFake::Reply { 503, { { "Content-Type", "text/html" } }, "<h1>Unavailable</h1>" };
    });
    ASSERT_TRUE(
        ui.eval(QStringLiteral("__VELOK__.invoke('account_open', { section: 'notifications' })")))
        << ui.last_error();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, QStringLiteral("account.html"))) << page.last_error();

    // The failed load says why, with the service's own short reason.
    ASSERT_TRUE(page.wait_for(
        QStringLiteral(
            "document.querySelector('#toast.error')?.textContent.includes('500: storage is down') "
            "=== true"),
        15000))
        << page.eval(QStringLiteral("document.querySelector('#toast').textContent"))
               .value_or(json())
               .dump();
    shot(page, "12-notifications-failed");
    // Nothing guessed can be saved over the user's real choices.
    EXPECT_TRUE(page.wait_for(
        QStringLiteral("document.querySelector('#sw-Mail\\\\.unread_mail').disabled && "
                       "document.querySelector('#notif-save').disabled && "
                       "document.querySelector('#notif-state').textContent.includes('500')")))
        << page.last_error();
    ASSERT_TRUE(page.click_on(QStringLiteral("#sw-Mail\\.unread_mail")));
    EXPECT_TRUE(page.eval(QStringLiteral("document.querySelector('#notif-save').disabled"))
                    .value_or(false));
    EXPECT_EQ(count(fake, F::k_notification, "PUT"), 0);

    // A pair whose public key the service refused is not kept: the page says so in the form.
    ASSERT_TRUE(page.click_on(QStringLiteral(".nav button[data-pane='security']")));
    ASSERT_NO_FATAL_FAILURE(fill_new_key_form(page));
    ASSERT_TRUE(page.click_on(QStringLiteral("#pgp-submit")));
    ASSERT_TRUE(page.wait_for(
        QStringLiteral("document.querySelector('#pgp-error').textContent.includes('503')"), 30000))
        << page.last_error();
    shot(page, "13-pgp-refused");
    EXPECT_EQ(count(fake, F::k_pgp, "POST"), 1);
    EXPECT_FALSE(
        page.eval(QStringLiteral("document.querySelector('#pgp-form').hidden")).value_or(true));
    const auto stored = page.eval(QStringLiteral("__VELOK__.invoke('account_pgp', { op: 'get' })"));
    ASSERT_TRUE(stored) << page.last_error();
    EXPECT_TRUE((*stored)["publicKey"].is_null());
    EXPECT_TRUE((*stored)["privateKey"].is_null());
    EXPECT_EQ(app.stop(), 0);
}

// The account window follows the sign-in state: the user signs out from the main window's
// profile card and the window shows the signed-out page at once, without being focused.
TEST_F(AccountApp, TheWindowFollowsASignOut)
{
    PageDriver page;
    ASSERT_NO_FATAL_FAILURE(open_sessions_pane(page));
    ASSERT_TRUE(
        page.wait_for(QStringLiteral("document.querySelectorAll('.session').length === 2 && "
                                     "!document.querySelector('#sess-others').disabled"),
            15000))
        << page.last_error();

    ASSERT_TRUE(ui.click_on(QStringLiteral("#profile"))) << ui.last_error();
    PageDriver popup;
    ASSERT_TRUE(popup.connect(port, QStringLiteral("popup.html"))) << popup.last_error();
    ASSERT_TRUE(popup.wait_for(
        // The popup is sized first for its empty card, and the card's rows come after: a click
        // before the view has grown to the whole card lands beside the button (the page scrolls
        // it into a view a few pixels high). Wait until the card fits and its rows stand still.
        QStringLiteral("!!document.querySelector(\"[data-t='profile:signout']\") && "
                       "document.body.classList.contains('settled') && "
                       "Math.ceil(document.getElementById('card').getBoundingClientRect().bottom) "
                       "<= innerHeight && "
                       "document.getAnimations().every((a) => a.playState !== 'running')"),
        15000))
        << popup.last_error();
    ASSERT_TRUE(popup.click_on(QStringLiteral("[data-t='profile:signout']"))) << popup.last_error();
    ASSERT_TRUE(
        ui.wait_for(QStringLiteral("document.querySelector('#avatar').textContent === ''"), 20000));
    EXPECT_TRUE(page.wait_for(
        QStringLiteral("document.body.classList.contains('signed-out') && "
                       "!document.querySelector('#signed-out').hidden && "
                       "document.querySelector('.pane.active').dataset.pane === 'theme' && "
                       "document.querySelector('#side-name').textContent === 'Guest'"),
        15000))
        << page.eval(QStringLiteral("document.body.className + ' ' + "
                                    "document.querySelector('#side-name').textContent"))
               .value_or(json())
               .dump();
    shot(page, "14-signed-out-window");
    EXPECT_EQ(app.stop(), 0);
}

// The sign-on service refuses the refresh token: the session ends as at a sign-out, the main
// window shows nobody signed in and one notice, and the sessions pane that met the 401 shows
// that notice's text, not a role it would need.
TEST_F(AccountApp, ARefusedRefreshEndsTheSessionEverywhere)
{
    PageDriver page;
    ASSERT_NO_FATAL_FAILURE(open_sessions_pane(page));
    ASSERT_TRUE(
        page.wait_for(QStringLiteral("document.querySelectorAll('.session').length === 2"), 15000))
        << page.last_error();

    fake.on(F::k_devices, [](const HttpFake::Request &) {
        return HttpFake::Reply { 401, { { "Content-Type", "application/json" } },
            R"({"error":"token expired"})" };
    });
    fake.on("/__ssopwa/refresh-token/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 400, { { "Content-Type", "application/json" } },
            R"({"error":"invalid_grant"})" };
    });
    // The page watches its list for the message, which the switch to signed-out then hides.
    ASSERT_TRUE(page.eval(QStringLiteral(
        "window.__seen = []; new MutationObserver(() => { const e = "
        "document.querySelector('#sess-list .error'); if (e) window.__seen.push(e.textContent + "
        "'|' + document.querySelector('#sess-state').textContent); }).observe("
        "document.querySelector('#sess-list'), { childList: true, subtree: true }); 1")));
    ASSERT_TRUE(page.click_on(QStringLiteral("#sess-refresh")));

    const QString ended = QStringLiteral("Your sign-in has expired — please sign in again");
    ASSERT_TRUE(
        ui.wait_for(QStringLiteral("document.querySelector('#avatar').textContent === ''"), 20000));
    EXPECT_TRUE(ui.wait_for(QStringLiteral("document.querySelector('#toast').textContent === %1")
                                .arg(literal(ended.toStdString()))))
        << ui.eval(QStringLiteral("document.querySelector('#toast').textContent"))
               .value_or(json())
               .dump();
    shot(ui, "16-main-window-notice");
    EXPECT_TRUE(page.wait_for(
        QStringLiteral("document.body.classList.contains('signed-out') && "
                       "document.querySelector('.pane.active').dataset.pane === 'theme'"),
        15000))
        << page.eval(QStringLiteral("document.body.className + ' ' + "
                                    "document.querySelector('.pane.active').dataset.pane + ' ' + "
                                    "JSON.stringify(window.__seen)"))
               .value_or(json())
               .dump();
    EXPECT_EQ(page.eval(QStringLiteral("window.__seen[0]")), json(ended.toStdString() + "|"));
    shot(page, "15-session-ended-window");
    EXPECT_EQ(fake.requests("/__ssopwa/refresh-token/").size(), 1);
    EXPECT_EQ(fake.requests("/__keycloak/realms/test/protocol/openid-connect/logout").size(), 0);
    EXPECT_EQ(app.stop(), 0);
}

// A whole self-test run names its test server as well: the account window then runs the page's
// own checks against the services, reports them to the UI and closes itself.
class AccountAppInARun : public AccountApp
{
protected:
    void before_start() override
    {
        app.env().insert(QStringLiteral("ZARN_E2E_BASE"), QString::fromUtf8(fake.base()));
        // The run's user speaks the interface's source language.
        fake.on(F::k_user, [](const HttpFake::Request &) {
            return HttpFake::Reply { 200, { { "Content-Type", "application/json" } },
                R"({"first_name":"Тест","last_name":"Тестов","email":"test@corp.example",)"
                R"("language":"ru"})" };
        });
    }
};

// The armored text of a key file of the self-test's fixture, which the run's key sync brings.
std::string fixture_key(const char *name)
{
    QFile f(QStringLiteral(VELOK_SELFTEST_FIXTURES "/") + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

TEST_F(AccountAppInARun, TheAccountWindowRunsItsOwnChecksAndCloses)
{
    // The keys on the device are the fixture's, as after the run's key sync: the page's checks
    // look for their fingerprint.
    const json keys = { { "op", "set" }, { "publicKey", fixture_key("user-key.pub.asc") },
        { "privateKey", fixture_key("user-key.sec.asc") }, { "passphrase", "pass-1" } };
    ASSERT_FALSE(keys["publicKey"].get<std::string>().empty());
    ASSERT_EQ(ui.eval(QStringLiteral("__VELOK__.invoke('account_pgp', %1)")
                          .arg(QString::fromStdString(keys.dump()))),
        json(true))
        << ui.last_error();
    ASSERT_TRUE(ui.eval(QStringLiteral("window.__accountRun = null; "
                                       "__VELOK__.event.listen('account:e2e', (e) => { "
                                       "window.__accountRun = e.payload; }).then(() => true)")))
        << ui.last_error();
    ASSERT_TRUE(ui.eval(QStringLiteral("__VELOK__.invoke('account_open', { section: 'theme' })")))
        << ui.last_error();
    PageDriver page;
    ASSERT_TRUE(page.connect(port, QStringLiteral("account.html"))) << page.last_error();
    ASSERT_TRUE(ui.wait_for(QStringLiteral("window.__accountRun !== null"), 90000))
        << ui.last_error();
    const auto run = ui.eval(QStringLiteral("window.__accountRun"));
    ASSERT_TRUE(run);
    EXPECT_EQ((*run)["embedded"], false) << run->dump();
    EXPECT_EQ((*run)["error"], "") << run->dump();
    EXPECT_EQ((*run)["ok"], true) << run->dump();
    // The checks went through the services: the phone was saved and a session ended.
    ASSERT_EQ(count(fake, F::k_account, "POST"), 1) << run->dump();
    EXPECT_EQ(body_of(*last(fake, F::k_account, "POST"))["attributes"]["phoneNumber"],
        json::array({ "+7 900 111-22-33" }));
    EXPECT_EQ(count(fake, F::k_other_session, "DELETE"), 1);
    EXPECT_EQ(count(fake, F::k_notification, "PUT"), 1);
    EXPECT_TRUE(wait_until([&] { return !page.eval(QStringLiteral("true")); }, 10000));
    EXPECT_EQ(app.stop(), 0);
}
