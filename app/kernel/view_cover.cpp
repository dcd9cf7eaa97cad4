/*
 * Joins the UI's flag and the count of native covers into one hidden state. Each setter changes
 * its field under m_mutex, releases it and calls changed, which passes the state on when it
 * differs from the last one passed.
 */
#include "kernel/view_cover.h"

namespace velok::kernel {

void ViewCover::set_apply(Apply apply)
{
    {
        std::lock_guard g(m_mutex);
        m_apply = std::move(apply);
    }
    changed();
}

void ViewCover::set_ui_hidden(bool hidden)
{
    {
        std::lock_guard g(m_mutex);
        m_ui_hidden = hidden;
    }
    changed();
}

bool ViewCover::ui_hidden() const
{
    std::lock_guard g(m_mutex);
    return m_ui_hidden;
}

void ViewCover::hold_native()
{
    {
        std::lock_guard g(m_mutex);
        ++m_native;
    }
    changed();
}

void ViewCover::release_native()
{
    {
        std::lock_guard g(m_mutex);
        if (m_native > 0)
            --m_native;
    }
    changed();
}

bool ViewCover::hidden() const
{
    std::lock_guard g(m_mutex);
    return effective();
}

void ViewCover::changed()
{
    // Taken before m_mutex and held during the call, so the installed function must not call a
    // setter here.
    std::lock_guard order(m_apply_mutex);
    Apply apply;
    bool now;
    {
        std::lock_guard g(m_mutex);
        now = effective();
        apply = m_apply;
    }
    // Without a function m_applied stays as it was, so a cover set earlier is still reported once
    // one is installed.
    if (!apply || now == m_applied)
        return;
    m_applied = now;
    apply(now);
}

} // namespace velok::kernel
