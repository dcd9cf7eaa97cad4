#pragma once

namespace velok::host {
class AppHost;
}

namespace velok::services {

struct SessionSource;

// Binds svc_api, svc_read_file and svc_upload.
void register_service_commands();

// The signed-in session of the web views' cookie store, with the refresh shared by every
// service request of the run.
SessionSource program_session_source(host::AppHost &app);

} // namespace velok::services
