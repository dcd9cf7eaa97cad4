#pragma once

#include <QByteArray>

#include "fakes/http_fake.h"

namespace velok::test {

// The account services of one signed-in user under the self-test base of `fake`: the sign-on web
// service's profile, settings, PGP key and picture calls, the notification settings, the realm's
// account record and its sessions (two, one of them this one, until the other is ended) and the
// storage service's key fetch. Every request stays recorded in `fake` for the test to read.
struct AccountFake
{
    static constexpr char k_user[] = "/__ssopwa/user/";
    static constexpr char k_settings[] = "/__ssopwa/update-settings/";
    static constexpr char k_pgp[] = "/__ssopwa/api/pgp-keys/";
    static constexpr char k_upload[] = "/__ssopwa/upload/image/";
    static constexpr char k_image[] = "/__ssopwa/api/image/base64";
    static constexpr char k_notification[] = "/__notification/users/me/settings";
    static constexpr char k_account[] = "/__keycloak/realms/test/account";
    static constexpr char k_sessions[] = "/__keycloak/realms/test/account/sessions";
    static constexpr char k_devices[] = "/__keycloak/realms/test/account/sessions/devices";
    static constexpr char k_other_session[] = "/__keycloak/realms/test/account/sessions/s-other";
    static constexpr char k_key_store[] = "/__api-storage/storage/messenger/get_settings/";

    explicit AccountFake(HttpFake &fake);
};

} // namespace velok::test
