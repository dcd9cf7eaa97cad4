#include "host/file_dialog_size.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QScreen>
#include <QTreeView>

namespace velok::host {

namespace {

// Room for a name column beside size, kind and date at Qt's default font.
constexpr int k_width = 880;
constexpr int k_height = 560;

} // namespace

void open_roomy(QFileDialog *dialog)
{
    const QWidget *parent = dialog->parentWidget();
    QScreen *screen = parent ? parent->screen() : dialog->screen();
    QSize size(k_width, k_height);
    if (screen)
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    dialog->resize(size);
    // The detail list: the other columns as wide as what they show in view, the names the rest.
    for (QTreeView *list : dialog->findChildren<QTreeView *>()) {
        QHeaderView *header = list->header();
        if (header->count() < 2)
            continue;
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
}

} // namespace velok::host
