/*
 * Runs a TestServer on its own thread and turns each translation POST into a call of the test's
 * handler, whose answer goes out after the delay it asks for. The server is touched only on that
 * thread, through blocking calls, while the mutex guards the records that the test's thread reads.
 */
#include "fakes/translation_fake.h"

#include <algorithm>

#include "fakes/test_server.h"

namespace velok::test {

TranslationFake::TranslationFake(Handler handler)
    : m_handler(std::move(handler))
{
    m_context.moveToThread(&m_thread);
    m_thread.start();
    // Blocks until the server exists, so m_base is set before the constructor returns and needs no
    // lock later.
    on_thread([this] {
        m_server = std::make_unique<TestServer>();
        m_server->otherwise(
            [](const TestServer::Request &) { return TestServer::Reply::text(200, {}, {}); });
        m_server->route("/__translate/api/translate", [this](const TestServer::Request &r) {
            if (r.method != "POST")
                return TestServer::Reply::text(405, "text/plain", "POST only");
            const std::string body = r.body.toStdString();
            const qint64 now = m_server->now_ns();
            {
                std::lock_guard g(m_mutex);
                m_bodies.push_back(body);
                // Earlier translations whose answer is still to go out are in hand with this one.
                const int at_once = 1
                    + int(std::count_if(m_busy_until.begin(), m_busy_until.end(),
                        [now](qint64 until) { return until > now; }));
                // With earlier answers due at 90 and 150 and now at 100, only the second is still
                // out, so at_once is 2.
                m_most = std::max(m_most, at_once);
            }
            // Called without the mutex, so the handler may itself call bodies() or most_at_once().
            const Answer answer = m_handler(body);
            {
                std::lock_guard g(m_mutex);
                m_busy_until.push_back(m_server->now_ns()
                    + std::chrono::duration_cast<std::chrono::nanoseconds>(answer.delay).count());
            }
            TestServer::Reply reply = TestServer::Reply::text(
                answer.status, "application/json", QByteArray::fromStdString(answer.body));
            reply.delay_ms = int(answer.delay.count());
            return reply;
        });
        m_base = m_server->url().toStdString();
    });
}

TranslationFake::~TranslationFake()
{
    // The server must end on its own thread, while the event loop still runs to take the call;
    // only then may the loop quit.
    on_thread([this] { m_server.reset(); });
    m_thread.quit();
    m_thread.wait();
}

std::vector<std::string> TranslationFake::bodies() const
{
    std::lock_guard g(m_mutex);
    return m_bodies;
}

int TranslationFake::most_at_once() const
{
    std::lock_guard g(m_mutex);
    return m_most;
}

} // namespace velok::test
