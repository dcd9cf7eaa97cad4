#pragma once

#include <QObject>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velok::test {

class TestServer;

// A loopback stand-in for the translation service, a TestServer on a thread of its own so that
// it answers while the test's thread waits: POST "/__translate/api/translate" gets the answer
// the test writes for the request body (the handler runs on the server's thread), any other
// request a 200 with no body. It counts how many translations were in its hands at once.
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

    std::string base() const { return m_base; } // "http://127.0.0.1:<port>"
    std::vector<std::string> bodies() const; // translation requests in the order they came
    int most_at_once() const;

private:
    template <class F> void on_thread(F fn)
    {
        QMetaObject::invokeMethod(&m_context, fn, Qt::BlockingQueuedConnection);
    }

    Handler m_handler;
    QThread m_thread;
    QObject m_context; // lives on m_thread
    std::unique_ptr<TestServer> m_server; // made, used and ended on m_thread
    std::string m_base;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_bodies;
    std::vector<qint64> m_busy_until; // per translation, on the server's clock
    int m_most = 0;
};

} // namespace velok::test
