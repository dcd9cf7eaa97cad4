#pragma once

#include <curl/curl.h>
#include <functional>
#include <memory>

class QObject;

namespace velok::net {

// The libcurl functions the client calls, from the library loaded on the first request rather
// than with the program: libcurl and the libraries it brings (TLS, LDAP, SSH, ...) take the
// dynamic loader longer than any other part of the program's start, which needs none of them.
struct CurlApi
{
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads libcurl once (from any thread) and initialises it; a program without it cannot go on.
// Waits while another thread loads it.
const CurlApi &curl_api();

// True once libcurl is loaded; never waits.
bool curl_loaded();

// A wait for libcurl that holds no thread: the load takes the dynamic loader tens of
// milliseconds on a quiet machine and hundreds on a busy one, and the thread of the first
// request (the runtime's, which every command shares) must not stop for it. The first wait
// starts the load on a thread of its own; `ready` then runs from the event loop of
// `receiver`'s thread, also when the library was loaded already. Destroying the wait before
// `ready` has run, and before the receiver goes, cancels it.
class CurlLoadWait
{
public:
    CurlLoadWait(QObject *receiver, std::function<void()> ready);
    ~CurlLoadWait();
    CurlLoadWait(const CurlLoadWait &) = delete;
    CurlLoadWait &operator=(const CurlLoadWait &) = delete;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Holds the load of libcurl back while `hold` is true (it starts, and waits, until released).
// Tests use it to show what a request does while the library is not there yet.
void hold_curl_load(bool hold);

} // namespace velok::net
