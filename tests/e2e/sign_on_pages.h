#pragma once

#include <QByteArray>
#include <QString>

#include "fakes/http_fake.h"
#include "support/temp_folder.h"

namespace velok::test {

// A sign-on fake's pages under the self-test base: the start page "/__pwa/" and the sign-in
// page "/__pwa/signin", which sets the two token cookies (on its first load only, when `once`).
void serve_sign_in_pages(HttpFake &fake, const QByteArray &access_token, bool once);

// The organisation's configuration for "corp.example" (hash "hash-1"), with its start page on
// `fake`, written into `root` as "corp.json"; returns its path.
QString write_corp_config(TempFolder &root, const HttpFake &fake);

} // namespace velok::test
