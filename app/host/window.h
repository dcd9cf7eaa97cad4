#pragma once

#include <QWidget>

#include <functional>

namespace velok::host {

class ResizeGrip;

struct WindowOptions
{
    QString label;
    QString title;
    QSize size;
    QSize min_size;
    bool frameless = false;
};

// A labelled top-level window whose client area holds child web views.
class HostWindow : public QWidget
{
    Q_OBJECT
public:
    explicit HostWindow(const WindowOptions &opts);
    const QString &label() const { return m_label; }

    // A window without native decorations has resize grips along its edges; they must stay
    // above every child added later. Does nothing for a decorated window.
    void raise_resize_border();

    // Asked before any of these windows closes (the user's close, or the application's quit,
    // which closes its windows first): false keeps the window open, and the quit with it.
    static void set_close_guard(std::function<bool(HostWindow *window)> guard);

Q_SIGNALS:
    void resized(QSize size);
    void closing();
    // The window became the active one (it has the keyboard).
    void activated();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    // The theme's window colour, until the web views draw over it.
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void place_resize_border();

    QString m_label;
    QList<ResizeGrip *> m_grips;
};

} // namespace velok::host
