#include "net/curl_api.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/shared_library.h"

namespace velok::net {

namespace {

[[noreturn]] void missing(const char *what)
{
    std::fprintf(stderr, "libcurl could not be loaded: %s\n", what);
    std::abort();
}

template <class F> void bind(void *library, F &slot, const char *name)
{
    if (!core::bind_shared_symbol(library, slot, name))
        missing(name);
}

CurlApi load()
{
    // The version the program was built against: its soname.
    std::string why;
    void *library = core::open_shared_library("libcurl.so.4", &why);
    if (!library)
        missing(why.c_str());
    CurlApi api {};
    bind(library, api.global_init, "curl_global_init");
    bind(library, api.multi_init, "curl_multi_init");
    bind(library, api.multi_setopt, "curl_multi_setopt");
    bind(library, api.multi_cleanup, "curl_multi_cleanup");
    bind(library, api.multi_add_handle, "curl_multi_add_handle");
    bind(library, api.multi_remove_handle, "curl_multi_remove_handle");
    bind(library, api.multi_socket_action, "curl_multi_socket_action");
    bind(library, api.multi_info_read, "curl_multi_info_read");
    bind(library, api.easy_init, "curl_easy_init");
    bind(library, api.easy_setopt, "curl_easy_setopt");
    bind(library, api.easy_getinfo, "curl_easy_getinfo");
    bind(library, api.easy_pause, "curl_easy_pause");
    bind(library, api.easy_cleanup, "curl_easy_cleanup");
    bind(library, api.easy_strerror, "curl_easy_strerror");
    bind(library, api.slist_append, "curl_slist_append");
    bind(library, api.slist_free_all, "curl_slist_free_all");
    // The library stays loaded for the rest of the run.
    api.global_init(CURL_GLOBAL_DEFAULT);
    return api;
}

} // namespace

const CurlApi &curl_api()
{
    static const CurlApi api = load();
    return api;
}

} // namespace velok::net
