/*
 * Reads window positions and pixels back from an X server, and measures how much of a picture is
 * nearly white or nearly black. Until the constructor has found a 24-bit first screen and the
 * window list's atom, each query returns an empty result. An id from clients() goes to
 * shown_rect(), whose root-relative rectangle can be passed to read().
 */
#include "e2e/screen_frames.h"

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace velok::test {

namespace {

// xcb replies are malloc'd and belong to the caller; this frees one on every return path, and a
// null reply may be freed too.
template <class Reply> struct Freed
{
    Reply *p;
    ~Freed() { std::free(p); }
};

} // namespace

ScreenReader::ScreenReader(const QString &display)
{
    m_conn = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    // xcb_connect gives an object even when it fails, so the pointer stays set and the destructor
    // still disconnects it.
    if (!m_conn || xcb_connection_has_error(m_conn))
        return;
    const xcb_setup_t *setup = xcb_get_setup(m_conn);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (!screens.rem || screens.data->root_depth != 24)
        return;
    const char name[] = "_NET_CLIENT_LIST";
    // The 1 asks for an existing atom, so the answer is none when the server does not know the
    // name yet; the length, 16, leaves out the terminating zero.
    Freed<xcb_intern_atom_reply_t> atom { xcb_intern_atom_reply(
        m_conn, xcb_intern_atom(m_conn, 1, sizeof name - 1, name), nullptr) };
    if (!atom.p || atom.p->atom == XCB_ATOM_NONE)
        return;
    m_client_list = atom.p->atom;
    // Set last, because connected() tests it: any earlier return leaves it 0.
    m_root = screens.data->root;
}

ScreenReader::~ScreenReader()
{
    if (m_conn)
        xcb_disconnect(m_conn);
}

std::vector<std::uint32_t> ScreenReader::clients()
{
    std::vector<std::uint32_t> out;
    if (!connected())
        return out;
    Freed<xcb_get_property_reply_t> reply { xcb_get_property_reply(m_conn,
        xcb_get_property(m_conn, 0, m_root, m_client_list, XCB_ATOM_WINDOW, 0, 1024), nullptr) };
    if (!reply.p || reply.p->format != 32)
        return out;
    const auto *ids = static_cast<const std::uint32_t *>(xcb_get_property_value(reply.p));
    out.assign(ids, ids + xcb_get_property_value_length(reply.p) / 4);
    return out;
}

QRect ScreenReader::shown_rect(std::uint32_t window)
{
    if (!connected())
        return {};
    Freed<xcb_get_window_attributes_reply_t> attributes { xcb_get_window_attributes_reply(
        m_conn, xcb_get_window_attributes(m_conn, window), nullptr) };
    if (!attributes.p || attributes.p->map_state != XCB_MAP_STATE_VIEWABLE)
        return {};
    Freed<xcb_get_geometry_reply_t> geometry { xcb_get_geometry_reply(
        m_conn, xcb_get_geometry(m_conn, window), nullptr) };
    // Geometry x and y are relative to the parent, which may be a window manager's frame, so the
    // window's own origin is translated to the root instead.
    Freed<xcb_translate_coordinates_reply_t> at { xcb_translate_coordinates_reply(
        m_conn, xcb_translate_coordinates(m_conn, window, m_root, 0, 0), nullptr) };
    if (!geometry.p || !at.p)
        return {};
    return QRect(at.p->dst_x, at.p->dst_y, geometry.p->width, geometry.p->height);
}

QImage ScreenReader::read(const QRect &rect)
{
    if (!connected() || rect.isEmpty())
        return {};
    Freed<xcb_get_image_reply_t> image { xcb_get_image_reply(m_conn,
        xcb_get_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, std::int16_t(rect.x()),
            std::int16_t(rect.y()), std::uint16_t(rect.width()), std::uint16_t(rect.height()), ~0u),
        nullptr) };
    if (!image.p || image.p->depth != 24)
        return {};
    // 24 bits in 32 per pixel, blue first: Qt's RGB32 on this machine's byte order.
    const int length = xcb_get_image_data_length(image.p);
    // A 10 by 5 rectangle needs 200 bytes; a shorter reply would make the copy below read past its
    // end.
    if (length < rect.width() * rect.height() * 4)
        return {};
    QImage out(rect.size(), QImage::Format_RGB32);
    const std::uint8_t *data = xcb_get_image_data(image.p);
    for (int y = 0; y < rect.height(); ++y)
        std::memcpy(out.scanLine(y), data + std::size_t(y) * rect.width() * 4,
            std::size_t(rect.width()) * 4);
    return out;
}

WhiteBlack white_black(const QImage &picture)
{
    const QImage img = picture.convertToFormat(QImage::Format_RGB32);
    if (img.isNull() || img.width() == 0 || img.height() == 0)
        return {};
    qint64 white = 0;
    qint64 black = 0;
    for (int y = 0; y < img.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const int r = qRed(row[x]), g = qGreen(row[x]), b = qBlue(row[x]);
            if (r >= 0xf0 && g >= 0xf0 && b >= 0xf0)
                ++white;
            else if (r <= 0x10 && g <= 0x10 && b <= 0x10)
                ++black;
        }
    }
    // Other colours count for neither, so the shares can sum to less than 1: 25 white and 50 black
    // pixels of 100 give 0.25 and 0.5.
    const double all = double(img.width()) * img.height();
    return { white / all, black / all };
}

} // namespace velok::test
