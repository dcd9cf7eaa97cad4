#pragma once

#include <qcoro/qcorotask.h>

#include <string>

#include "core/json.h"
#include "core/result.h"

namespace velok::host {
class AppHost;
}

namespace velok::infra {

// The account window's two allow-listed proxies. Each refuses a call outside its list before
// anything else, adds the signed-in user's credentials, refreshes the tokens once after a 401,
// and answers {status, data} for every status; only a call that got no answer fails.

// A call to a service of the infrastructure by host label ("ssopwa", "notification").
QCoro::Task<core::Result<json>> account_api(
    host::AppHost &app, std::string service, std::string method, std::string path, json body);
// A call to the account interface of the sign-on server's realm.
QCoro::Task<core::Result<json>> account_keycloak(
    host::AppHost &app, std::string method, std::string path, json body);

} // namespace velok::infra
