#include "shell/dialogs.h"

#include <QApplication>
#include <QFuture>
#include <QMessageBox>
#include <QPromise>
#include <QPushButton>
#include <QWindow>
#include <qcoro/qcorofuture.h>

#include <memory>

#include "host/runtime.h"
#include "host/window.h"
#include "shell/log.h"

namespace velok::shell {

namespace {

// The window the user works in: the active one of the program's windows, else the main window
// once it is shown; none before that.
QWidget *owner_window()
{
    if (auto *active = qobject_cast<host::HostWindow *>(QApplication::activeWindow()))
        return active;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *window = qobject_cast<host::HostWindow *>(w);
        if (window && window->isVisible() && window->label() == QLatin1String("main"))
            return window;
    }
    return nullptr;
}

// Builds the box with `make` and shows it on the main thread. `closed` finishes when it closes
// (or is destroyed at exit); `accepted` then tells whether `accept` was the button pressed.
// Plain functions and named futures only: GCC 12 mishandles captured temporaries inside
// co_await expressions.
void post_box(std::function<QMessageBox *(QAbstractButton *&accept)> make,
    std::shared_ptr<QPromise<void>> closed, std::shared_ptr<bool> accepted)
{
    host::post_to_main([make = std::move(make), closed, accepted] {
        QAbstractButton *accept = nullptr;
        QMessageBox *box = make(accept);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        QObject::connect(box, &QMessageBox::finished, box, [box, accept, closed, accepted] {
            *accepted = accept && box->clickedButton() == accept;
            closed->finish();
        });
        // Kept above the window it speaks to by the window manager, so that a window raised
        // after it (the main window as the program starts) cannot cover it; the box itself
        // stays a top-level window that blocks nothing.
        if (QWidget *owner = owner_window()) {
            box->winId();
            owner->winId();
            box->windowHandle()->setTransientParent(owner->windowHandle());
        }
        box->show();
    });
}

std::shared_ptr<QPromise<void>> started_promise()
{
    auto p = std::make_shared<QPromise<void>>();
    p->start();
    return p;
}

} // namespace

QCoro::Task<bool> confirm_box(QString title, QString text, QString yes, QString no)
{
    auto accepted = std::make_shared<bool>(false);
    auto promise = started_promise();
    QFuture<void> closed = promise->future();
    post_box(
        [title, text, yes, no](QAbstractButton *&accept) {
            auto *box = new QMessageBox(QMessageBox::Warning, title, text);
            accept = box->addButton(yes, QMessageBox::AcceptRole);
            box->addButton(no, QMessageBox::RejectRole);
            return box;
        },
        std::move(promise), accepted);
    co_await closed;
    co_return *accepted;
}

QCoro::Task<void> error_box(QString title, QString text)
{
    auto promise = started_promise();
    QFuture<void> closed = promise->future();
    post_box(
        [title, text](QAbstractButton *&) {
            qCInfo(lcShell).noquote() << "message box shown:" << text;
            return new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok);
        },
        std::move(promise), std::make_shared<bool>(false));
    co_await closed;
}

} // namespace velok::shell
