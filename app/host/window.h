#pragma once

#include <QWidget>

namespace velok::host {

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

Q_SIGNALS:
    void resized(QSize size);
    void closing();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    QString m_label;
};

} // namespace velok::host
