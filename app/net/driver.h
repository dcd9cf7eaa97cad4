#pragma once

#include <QObject>
#include <QTimer>

#include <curl/curl.h>
#include <unordered_map>
#include <vector>

class QSocketNotifier;

namespace velok::net {

class Transfer;

namespace detail {

// One easy handle and what it points into. Owned by the driver; its transfer lets go of it by
// clearing `owner`, after which its callbacks refuse every byte.
struct Hop
{
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    Transfer *owner = nullptr;
    QByteArray body;
    bool held = false; // a piece was refused with a pause and waits in libcurl
    char error[CURL_ERROR_SIZE] = {};

    static size_t on_header(char *data, size_t size, size_t count, void *self);
    static size_t on_write(char *data, size_t size, size_t count, void *self);
    static void done(Transfer *owner, CURLcode code, const char *error);
};

// The multi handle of one thread, driven by that thread's event loop.
class Driver : public QObject
{
public:
    static Driver &here();

    Driver();
    ~Driver() override;

    bool add(Hop *hop);
    // Removes the hop now or, inside libcurl's callbacks, as soon as they have returned.
    void retire(Hop *hop);
    void unpause(Hop *hop);

private:
    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
    };

    static int on_socket(CURL *easy, curl_socket_t socket, int what, void *self, void *);
    static int on_timer(CURLM *multi, long ms, void *self);
    void watch(curl_socket_t socket, int what);
    void act(curl_socket_t socket, int events);
    void settle();

    CURLM *m_multi = nullptr;
    QTimer m_timer;
    std::unordered_map<curl_socket_t, Watch> m_watches;
    std::vector<Hop *> m_retired;
    int m_depth = 0; // inside libcurl calls that may call back
};

} // namespace detail
} // namespace velok::net
