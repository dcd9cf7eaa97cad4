#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>

class QLabel;
class QLineEdit;
class QWebEngineView;

namespace velok::tabs {

// What a page's card says or asks.
struct PageQuestion
{
    enum class Kind {
        note, // a text the page does not wait on: read and closed
        alert, // the page's alert, which waits until it is closed
        confirm, // "OK" or "Cancel"
        prompt, // a text, then "OK" or "Cancel"
        leave, // leave the page or stay on it
        download, // a download the user did not start: allowed or not
    };
    Kind kind = Kind::note;
    QString origin; // the page's host, as the card names it
    QString text;
    QString value; // the field's first text of a prompt

    // The page waits for the answer to this one.
    bool holds_page() const
    {
        return kind == Kind::confirm || kind == Kind::prompt || kind == Kind::leave
            || kind == Kind::alert;
    }
};

// The card over a tab's page: the page's host, its text, a field for a prompt and the
// buttons, in the interface language. Enter gives the first answer, Escape the second.
class PageCard : public QFrame
{
    Q_OBJECT
public:
    PageCard(const PageQuestion &question, QWebEngineView *view);

    // How many more wait behind this one (none: 0).
    void set_more(int more);
    // Placed at the top of its view, centred, within its size.
    void place();
    // The keys come to the card: its field, else its first button.
    void take_focus();
    bool holds_focus() const;

Q_SIGNALS:
    // The user's answer: `yes` for "OK", "Leave", "Allow"; the field's text for a prompt.
    void answered(bool yes, const QString &text);

private:
    QPointer<QLabel> m_more;
    QPointer<QLineEdit> m_field;
    QPointer<QWidget> m_first;
};

} // namespace velok::tabs
