#include "fakes/translation_fake.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velok::test {

TranslationFake::TranslationFake(Handler handler)
    : m_handler(std::move(handler))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(m_listener, 16);
    socklen_t len = sizeof addr;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { accept_loop(); });
}

TranslationFake::~TranslationFake()
{
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    m_acceptor.join();
    std::lock_guard g(m_mutex);
    for (std::thread &t : m_workers)
        t.join();
}

std::string TranslationFake::base() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> TranslationFake::bodies() const
{
    std::lock_guard g(m_mutex);
    return m_bodies;
}

void TranslationFake::accept_loop()
{
    while (!m_stopping) {
        const int socket = ::accept(m_listener, nullptr, nullptr);
        if (socket < 0)
            return;
        std::lock_guard g(m_mutex);
        m_workers.emplace_back([this, socket] { serve(socket); });
    }
}

void TranslationFake::serve(int socket)
{
    std::string in;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (head_end != std::string::npos && in.size() >= head_end + 4 + length)
            break;
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(socket);
            return;
        }
        in.append(buffer, std::size_t(got));
        if (head_end == std::string::npos
            && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
            std::string head = in.substr(0, head_end);
            for (char &c : head)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            if (auto at = head.find("content-length:"); at != std::string::npos)
                length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        }
    }
    const bool translate = in.rfind("POST /__translate/api/translate ", 0) == 0;
    Answer answer;
    if (translate) {
        const std::string body = in.substr(head_end + 4, length);
        {
            std::lock_guard g(m_mutex);
            m_bodies.push_back(body);
        }
        const int now = ++m_now;
        for (int most = m_most; now > most && !m_most.compare_exchange_weak(most, now);)
            ;
        answer = m_handler(body);
        std::this_thread::sleep_for(answer.delay);
        --m_now;
    }
    const std::string out = "HTTP/1.1 " + std::to_string(answer.status)
        + " Fake\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
    ::send(socket, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(socket, SHUT_WR);
    while (::recv(socket, buffer, sizeof buffer, 0) > 0)
        ;
    ::close(socket);
}

} // namespace velok::test
