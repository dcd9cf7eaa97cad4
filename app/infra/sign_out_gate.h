#pragma once

namespace velok::infra {

// The one sign-out at a time. `begin_sign_out` is false when another one runs; it waits for a
// token refresh that is writing its cookies, and every refresh under way when it returns
// drops its cookies.
bool begin_sign_out();
void end_sign_out();

} // namespace velok::infra
