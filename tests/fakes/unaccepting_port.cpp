/*
 * Fills a listening socket's queue with connections that are never accepted, until a further
 * connect is left waiting. The constructor does all the work and returns early on failure, leaving
 * ready() false. The queued sockets stay open as long as the object, since they are what keeps the
 * queue full.
 */
#include "fakes/unaccepting_port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velok::test {

namespace {

// Starts a connect without waiting for it; -1 when no socket could be made.
int start_connect(const sockaddr_in &to)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A non-blocking connect normally reports EINPROGRESS, which means under way, not failed.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) != 0
        && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the connect finished within `ms`.
bool connected_within(int fd, int ms)
{
    pollfd p { fd, POLLOUT, 0 };
    if (::poll(&p, 1, ms) != 1)
        return false;
    // POLLOUT also reports a connect that ended in failure; SO_ERROR tells the two apart.
    int error = 0;
    socklen_t size = sizeof(error);
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

} // namespace

UnacceptingPort::UnacceptingPort()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        return;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // Port 0 lets the system choose, so getsockname has to read the real port back. A backlog of 0
    // still may hold a connection or so, hence the loop below.
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || ::listen(m_listener, 0) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return;
    m_port = ntohs(address.sin_port);
    // Connections are queued, never accepted, until one is seen to wait.
    for (int i = 0; i < 16; ++i) {
        const int fd = start_connect(address);
        if (fd < 0)
            return;
        // The connect that waited is closed again; the ones before it hold the queue. If all 16
        // connect, ready() stays false.
        if (!connected_within(fd, 300)) {
            ::close(fd);
            m_ready = true;
            return;
        }
        m_queued.push_back(fd);
    }
}

UnacceptingPort::~UnacceptingPort()
{
    for (const int fd : m_queued)
        ::close(fd);
    if (m_listener >= 0)
        ::close(m_listener);
}

QByteArray UnacceptingPort::base() const
{
    return "http://127.0.0.1:" + QByteArray::number(m_port);
}

} // namespace velok::test
