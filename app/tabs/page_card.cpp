/*
 * Builds the card laid over a tab's page and turns its clicks and keys into the answered signal.
 * The constructor assembles the host line, text, optional field and buttons from a PageQuestion.
 * The card does not close itself: GuardedPage creates, places and shows it, and removes it once
 * answered. Placement is measured against the parent view, so it has to be repeated when the view
 * resizes.
 */
#include "tabs/page_card.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWebEngineView>

#include "kernel/webview_setup.h"

namespace velok::tabs {

namespace {

QString localized(const char *source)
{
    return kernel::localize_interface_text(QString::fromUtf8(source));
}

struct Buttons
{
    QString yes; // empty: none
    QString no;
    const char *yes_name;
    const char *no_name;
};

// Note and alert leave the switch for the last return, whose empty yes text means a single close
// button.
Buttons buttons_of(PageQuestion::Kind kind)
{
    using Kind = PageQuestion::Kind;
    switch (kind) {
    case Kind::confirm:
    case Kind::prompt:
        return { localized("ОК"), localized("Отмена"), "pageDialogOk", "pageDialogCancel" };
    case Kind::leave:
        return { localized("Покинуть"), localized("Остаться"), "pageDialogLeave",
            "pageDialogStay" };
    case Kind::download:
        return { localized("Разрешить"), localized("Закрыть"), "pageDialogAllow",
            "pageDialogClose" };
    case Kind::note:
    case Kind::alert:
        break;
    }
    return { QString(), localized("Закрыть"), "", "pageDialogClose" };
}

} // namespace

PageCard::PageCard(const PageQuestion &question, QWebEngineView *view)
    : QFrame(view)
{
    // InputWatch in the page guard stops at a widget of this name, so presses on the card don't
    // count as input to the page; the two names must match.
    setObjectName(QStringLiteral("pageDialog"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto *column = new QVBoxLayout(this);
    auto *head = new QHBoxLayout;
    auto *origin = new QLabel(this);
    origin->setTextFormat(Qt::PlainText);
    origin->setText(question.origin);
    QFont bold = origin->font();
    bold.setBold(true);
    origin->setFont(bold);
    head->addWidget(origin, 1);
    m_more = new QLabel(this);
    m_more->setTextFormat(Qt::PlainText);
    head->addWidget(m_more);
    column->addLayout(head);

    auto *text = new QLabel(this);
    text->setObjectName(QStringLiteral("pageDialogText"));
    // Keeps markup in a page's message from being shown as rich text, which a QLabel would
    // otherwise detect by itself.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setText(question.kind == PageQuestion::Kind::leave
            ? localized("Покинуть эту страницу? Внесённые изменения могут не сохраниться.")
            : question.text);
    column->addWidget(text);

    if (question.kind == PageQuestion::Kind::prompt) {
        m_field = new QLineEdit(this);
        m_field->setObjectName(QStringLiteral("pageDialogField"));
        m_field->setText(question.value);
        m_field->selectAll();
        connect(m_field, &QLineEdit::returnPressed, this,
            [this] { Q_EMIT answered(true, m_field->text()); });
        column->addWidget(m_field);
    }

    const Buttons b = buttons_of(question.kind);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    // The field is read when the answer is given, so the user's edits are included; cards without
    // a field send an empty string.
    const auto answer
        = [this](bool yes) { Q_EMIT answered(yes, m_field ? m_field->text() : QString()); };
    if (!b.yes.isEmpty()) {
        auto *yes = new QPushButton(b.yes, this);
        yes->setObjectName(QString::fromLatin1(b.yes_name));
        connect(yes, &QPushButton::clicked, this, [answer] { answer(true); });
        row->addWidget(yes);
        m_first = yes;
    }
    auto *no = new QPushButton(b.no, this);
    no->setObjectName(QString::fromLatin1(b.no_name));
    connect(no, &QPushButton::clicked, this, [answer] { answer(false); });
    row->addWidget(no);
    // With no yes button, the close button is the one take_focus falls back to.
    if (!m_first)
        m_first = no;
    column->addLayout(row);

    // The keys of a dialog: Enter takes the first answer (a note's is its only one).
    for (const auto key : { Qt::Key_Return, Qt::Key_Enter }) {
        auto *enter = new QShortcut(QKeySequence(key), this);
        // Works only while the focus is inside the card, so Enter typed elsewhere is left alone.
        enter->setContext(Qt::WidgetWithChildrenShortcut);
        connect(enter, &QShortcut::activated, this,
            [answer, has_yes = !b.yes.isEmpty()] { answer(has_yes); });
    }
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [answer] { answer(false); });
}

void PageCard::set_more(int more)
{
    if (m_more)
        m_more->setText(more > 0 ? QStringLiteral("+%1").arg(more) : QString());
}

void PageCard::place()
{
    auto *view = parentWidget();
    if (!view)
        return;
    // A view 1000 wide gives 480, and one 400 wide gives 368 with 16 free on each side; below 192
    // the minimum of 160 wins.
    const int width = std::max(160, std::min(480, view->width() - 32));
    setFixedWidth(width);
    // Wrapped text makes the height depend on the width; sizeHint serves when no such height is
    // reported.
    const int wanted = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setFixedHeight(std::min(wanted, std::max(80, view->height() - 32)));
    move((view->width() - width) / 2, 16);
}

void PageCard::take_focus()
{
    if (m_field)
        m_field->setFocus(Qt::OtherFocusReason);
    else if (m_first)
        m_first->setFocus(Qt::OtherFocusReason);
}

bool PageCard::holds_focus() const
{
    const QWidget *focus = QApplication::focusWidget();
    // isAncestorOf is false for the widget itself, hence the separate comparison. GuardedPage asks
    // this before removing an answered card, to know whether the keys should go back to the page.
    return focus && (focus == this || isAncestorOf(focus));
}

} // namespace velok::tabs
