#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velok::test {

// A loopback stand-in for the translation service on threads of its own (one per
// connection), so that it answers while the test's thread waits: POST
// "/__translate/api/translate" gets the answer the test writes for the request body, any other
// request a 200 with no body. It counts how many translations it worked on at once.
class TranslationFake
{
public:
    struct Answer
    {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay { 0 };
    };
    using Handler = std::function<Answer(const std::string &request_body)>;

    explicit TranslationFake(Handler handler);
    ~TranslationFake();

    std::string base() const; // "http://127.0.0.1:<port>"
    std::vector<std::string> bodies() const; // translation requests in the order they came
    int most_at_once() const { return m_most; }

private:
    void accept_loop();
    void serve(int socket);

    Handler m_handler;
    int m_listener = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::atomic<bool> m_stopping { false };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_bodies;
    std::vector<std::thread> m_workers;
    std::atomic<int> m_now { 0 };
    std::atomic<int> m_most { 0 };
};

} // namespace velok::test
