#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <vector>

struct xcb_connection_t;

namespace velok::test {

// The X server's screen read back as it is shown: what a window shows, picture by picture, as
// fast as the server hands the pictures out. No compositor draws there: what the server has is
// what the user sees.
class ScreenReader
{
public:
    explicit ScreenReader(const QString &display);
    ~ScreenReader();
    ScreenReader(const ScreenReader &) = delete;
    ScreenReader &operator=(const ScreenReader &) = delete;

    bool connected() const { return m_root != 0; }

    // The windows the window manager lists, in the order it took them.
    std::vector<std::uint32_t> clients();
    // Where a window lies on the screen, or an empty rectangle while it is not shown.
    QRect shown_rect(std::uint32_t window);
    // That part of the screen; a null picture when the server does not give it.
    QImage read(const QRect &rect);

private:
    xcb_connection_t *m_conn = nullptr;
    std::uint32_t m_root = 0;
    std::uint32_t m_client_list = 0;
};

// The share of a picture's pixels that are white (each channel 0xf0 or more) and black (each
// 0x10 or less).
struct WhiteBlack
{
    double white = 0;
    double black = 0;
};
WhiteBlack white_black(const QImage &picture);

} // namespace velok::test
