#pragma once

#include <string>

namespace velok::messenger {

// What a messenger request takes from the signed-in infrastructure session, read afresh for
// every request. No value at all means no infrastructure configuration is loaded.
struct MessengerAccess
{
    std::string host; // the infrastructure's base domain
    std::string hash; // sent as Mirelo-Hash, as it is
    std::string access_token; // empty when signed out
    std::string user_agent; // empty until the UI has reported its own
    std::string service_url; // the messenger's WebSocket address as an https:// (or http://) URL
};

} // namespace velok::messenger
