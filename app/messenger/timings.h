#pragma once

#include <chrono>

namespace velok::messenger {

// How long the client waits for the server at each step.
struct MessengerTimings
{
    std::chrono::milliseconds connect { 15000 }; // name lookup, TCP, TLS and the upgrade
    std::chrono::milliseconds token { 15000 }; // the token handover, in all
    std::chrono::milliseconds stanza { 15000 }; // each stanza of the stream and SASL steps
    std::chrono::milliseconds reply { 20000 }; // each stanza while an iq waits for its reply
    std::chrono::milliseconds exchange { 120000 }; // one iq exchange in all
    std::chrono::milliseconds bounce { 1500 }; // listening for a refused direct message
    std::chrono::milliseconds group { 8000 }; // the group's join answer, and its echo
};

// The waits in force; tests shorten them.
MessengerTimings &messenger_timings();

} // namespace velok::messenger
