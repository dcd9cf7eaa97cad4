#pragma once

#include <QByteArray>

#include <vector>

namespace velok::test {

// A loopback port that takes no new connection: it listens, but its queue of connections not
// yet accepted is full, so a client's connect waits until the client gives up. For limits on
// making a connection.
class UnacceptingPort
{
public:
    UnacceptingPort();
    ~UnacceptingPort();
    UnacceptingPort(const UnacceptingPort &) = delete;
    UnacceptingPort &operator=(const UnacceptingPort &) = delete;

    // Whether a connect to it was seen to wait.
    bool ready() const { return m_ready; }
    QByteArray base() const; // "http://127.0.0.1:<port>"

private:
    int m_listener = -1;
    std::vector<int> m_queued; // the connections that fill the queue
    int m_port = 0;
    bool m_ready = false;
};

} // namespace velok::test
