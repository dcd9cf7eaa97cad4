#include "net/curl_api.h"

#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <openssl/crypto.h>
#include <string>
#include <thread>
#include <vector>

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

} // namespace

struct CurlLoadWait::State
{
    std::mutex mutex;
    QObject *receiver = nullptr; // none once cancelled or run
    std::function<void()> ready;
};

namespace {

// The load: the library's functions once it is there, the waits made before that, the thread
// that loads it, and the tests' hold.
struct Loader
{
    std::once_flag once;
    CurlApi api {};
    std::atomic<bool> loaded { false };
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::vector<std::weak_ptr<CurlLoadWait::State>> waiting;
    std::thread thread;
    ~Loader()
    {
        if (thread.joinable())
            thread.join();
    }
};

Loader &loader()
{
    // Exit handlers run in the reverse order of their making, and the loader's join must come
    // before OpenSSL's clean-up, which libcurl's initialisation (on the loading thread) would
    // otherwise register after it: a program that ends while the library loads would pull
    // OpenSSL away from under it. A call without options returns at once, registering nothing.
    static const bool crypto_first
        = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
    static Loader l;
    (void)crypto_first;
    return l;
}

CurlApi load()
{
    {
        Loader &l = loader();
        std::unique_lock lock(l.mutex);
        l.released.wait(lock, [&l] { return !l.held; });
    }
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

// Queues the wait's `ready` for its receiver, unless it was cancelled. The wait's lock is held
// while posting: the receiver cannot go meanwhile, as its wait goes first.
void deliver(const std::shared_ptr<CurlLoadWait::State> &state)
{
    std::lock_guard g(state->mutex);
    if (!state->receiver)
        return;
    QMetaObject::invokeMethod(
        state->receiver,
        [state] {
            std::function<void()> ready;
            {
                std::lock_guard g(state->mutex);
                if (!state->receiver)
                    return;
                state->receiver = nullptr;
                ready = std::move(state->ready);
            }
            ready();
        },
        Qt::QueuedConnection);
}

} // namespace

const CurlApi &curl_api()
{
    Loader &l = loader();
    std::call_once(l.once, [&l] {
        l.api = load();
        l.loaded.store(true, std::memory_order_release);
    });
    return l.api;
}

bool curl_loaded()
{
    return loader().loaded.load(std::memory_order_acquire);
}

CurlLoadWait::CurlLoadWait(QObject *receiver, std::function<void()> ready)
    : m_state(std::make_shared<State>())
{
    m_state->receiver = receiver;
    m_state->ready = std::move(ready);
    Loader &l = loader();
    {
        std::lock_guard g(l.mutex);
        // The loader takes the waits under this lock after the library is there, so a wait
        // made before that is in the list it takes.
        if (!curl_loaded()) {
            l.waiting.push_back(m_state);
            if (!l.thread.joinable())
                l.thread = std::thread([] {
                    curl_api();
                    std::vector<std::weak_ptr<State>> waiting;
                    {
                        std::lock_guard g(loader().mutex);
                        waiting.swap(loader().waiting);
                    }
                    for (const auto &w : waiting)
                        if (const auto state = w.lock())
                            deliver(state);
                });
            return;
        }
    }
    deliver(m_state);
}

CurlLoadWait::~CurlLoadWait()
{
    std::function<void()> ready;
    {
        std::lock_guard g(m_state->mutex);
        m_state->receiver = nullptr;
        ready = std::move(m_state->ready);
    }
}

void hold_curl_load(bool held)
{
    Loader &l = loader();
    {
        std::lock_guard g(l.mutex);
        l.held = held;
    }
    l.released.notify_all();
}

} // namespace velok::net
