/*
 * Prepares a fake sign-on: one function registers two HTML pages on the fake server, the other
 * writes a configuration whose start_url leads back to that server's start page.
 */
#include "e2e/sign_on_pages.h"

#include <memory>
#include <utility>

namespace velok::test {

void serve_sign_in_pages(HttpFake &fake, const QByteArray &access_token, bool once)
{
    fake.on("/__pwa/", [](const HttpFake::Request &) {
        return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
            "<!doctype html><title>Dashboard</title>" };
    });
    // Shared, since the handler outlives this call and keeps the flag between requests.
    auto first_load = std::make_shared<bool>(true);
    fake.on("/__pwa/signin", [access_token, first_load, once](const HttpFake::Request &) {
        // With `once`, load 1 swaps true for false and goes on to the cookies; load 2 finds false
        // and gets the plain page. Without it, each load sets the cookies.
        if (!std::exchange(*first_load, false) && once)
            return HttpFake::Reply { 200, { { "Content-Type", "text/html" } },
                "<!doctype html><title>Sign in</title>" };
        return HttpFake::Reply { 200,
            { { "Content-Type", "text/html" },
                { "Set-Cookie", "access_token=" + access_token + "; Path=/" },
                { "Set-Cookie", "refresh_token=R1; Path=/; HttpOnly" } },
            "<!doctype html><title>Signed in</title>" };
    });
}

QString write_corp_config(TempFolder &root, const HttpFake &fake)
{
    return root.write(QStringLiteral("corp.json"),
        R"({"host": "corp.example", "hash": "hash-1", "client_id": "velok", "client_secret": "s3cret",
            "start_url": ")"
            + fake.base() + R"(/__pwa/"})");
}

} // namespace velok::test
