#pragma once

#include <functional>
#include <mutex>

namespace velok::kernel {

// Whether the shown tab's web view is hidden. Two sources cover it: the UI page (its dialogs
// and overlays, reported by `view_hidden`) and native message boxes, which may be open several
// at once. The view is hidden while the UI covers it or any native cover is held, so one box
// closing never uncovers the page while another box or a UI dialog still needs it hidden.
class ViewCover
{
public:
    using Apply = std::function<void(bool hidden)>;

    // The function that really hides or shows the page view (the tab placement installs it).
    // Called, outside the lock, whenever the effective state changes.
    void set_apply(Apply apply);

    void set_ui_hidden(bool hidden);
    bool ui_hidden() const;
    // A native cover; release it with `release_native` exactly once.
    void hold_native();
    void release_native();

    bool hidden() const;

private:
    void changed();
    bool effective() const { return m_ui_hidden || m_native > 0; }

    // Serialises the calls of `m_apply`, so the last call always carries the latest state.
    std::mutex m_apply_mutex;
    bool m_applied = false;
    mutable std::mutex m_mutex;
    Apply m_apply;
    bool m_ui_hidden = false;
    int m_native = 0;
};

// Holds a native cover for its lifetime.
class NativeCover
{
public:
    explicit NativeCover(ViewCover &cover)
        : m_cover(&cover)
    {
        m_cover->hold_native();
    }
    NativeCover(const NativeCover &) = delete;
    NativeCover &operator=(const NativeCover &) = delete;
    NativeCover(NativeCover &&other) noexcept
        : m_cover(other.m_cover)
    {
        other.m_cover = nullptr;
    }
    ~NativeCover()
    {
        if (m_cover)
            m_cover->release_native();
    }

private:
    ViewCover *m_cover;
};

} // namespace velok::kernel
