#pragma once

#include <memory>

namespace velok::host {
class WebView;
}

namespace velok::infra {

class InfraShared;

// Marks the tab view's own requests to the infrastructure with "Mirelo-Hash". The handler keeps
// a counted reference to the state and reads the configuration on every request, so a later
// import or forget needs nothing done to existing tabs. The engine's own icon download is
// switched off. Only tab views get it. Main thread.
void install_hash_header(host::WebView *view, std::shared_ptr<InfraShared> infra);

} // namespace velok::infra
