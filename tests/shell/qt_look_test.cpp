// What Qt draws itself, in each theme: a page's question card, the text field menu, the message
// boxes and the file dialog. Every text on them is measured in the picture Qt draws: its pixels
// against the background beneath them.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeView>
#include <QWebEngineView>

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>

#include "e2e/contrast.h"
#include "host/app_host.h"
#include "host/interface_locale.h"
#include "host/interface_look.h"
#include "host/runtime.h"
#include "infra/file_dialog.h"
#include "shell/dialogs.h"
#include "support/temp_folder.h"
#include "tabs/page_card.h"

using namespace velok;
using velok::test::contrast_ratio;
using velok::test::TempFolder;
using velok::test::wait_until;

namespace {

// One text as it was drawn: its contrast, and whether its widget or menu action was disabled,
// which decides the minimum that low() holds it to.
struct Reading
{
    std::string text;
    double ratio = 0;
    bool disabled = false;
};

// Takes the rectangle in top's own coordinates. The fixed RGB32 format lets pixels of two separate
// grabs be compared as plain numbers.
QImage picture(QWidget *top, const QRect &rect)
{
    return top->grab(rect).toImage().convertToFormat(QImage::Format_RGB32);
}

// The text's own pixels: those that change when the text goes, each against what is drawn there
// without it. The strongest of them is the text's colour (the others are its edges).
double text_contrast(const QImage &with, const QImage &without)
{
    // Two equal pictures give 0, so a text that is not drawn, or has exactly the colour beneath
    // it, is reported with the lowest value instead of being left out.
    double best = 0;
    for (int y = 0; y < with.height() && y < without.height(); ++y)
        for (int x = 0; x < with.width() && x < without.width(); ++x) {
            const QRgb a = with.pixel(x, y);
            const QRgb b = without.pixel(x, y);
            if (a != b)
                best = std::max(best, contrast_ratio(QColor(a), QColor(b)));
        }
    return best;
}

// A text drawn on a flat background (a list's cell, a header section): its strongest pixel
// against the colour most of the area has.
// The colour most of a picture has.
QRgb ground_of(const QImage &area, std::map<QRgb, int> &counts)
{
    // The counts are added to what the map already holds, so callers pass an empty one;
    // flat_contrast() then reuses it as the list of distinct colours.
    for (int y = 0; y < area.height(); ++y)
        for (int x = 0; x < area.width(); ++x)
            ++counts[area.pixel(x, y)];
    // An empty picture has no most frequent colour, and the end iterator that max_element() would
    // return must not be dereferenced.
    if (counts.empty())
        return 0;
    return std::max_element(counts.begin(), counts.end(), [](auto &a, auto &b) {
        return a.second < b.second;
    })->first;
}

// Compares each distinct colour once with the ground. In a cell of 300 white, 40 black and 25 grey
// pixels, white is the ground and black on white is the result; the grey edges score lower. An
// empty area gives 0.
double flat_contrast(const QImage &area)
{
    std::map<QRgb, int> counts;
    const QRgb ground = ground_of(area, counts);
    double best = 0;
    for (const auto &[colour, n] : counts)
        best = std::max(best, contrast_ratio(QColor(colour), QColor(ground)));
    return best;
}

// Measures one text: drawn, then drawn with `blank` applied, then `restore`.
Reading measure(QWidget *top, const QRect &rect, const QString &text, bool disabled,
    const std::function<void()> &blank, const std::function<void()> &restore)
{
    // The order matters: the first picture needs the text still in place, and restore() must run
    // before the next text is read. grab() draws the widget directly, so no event has to be
    // handled between the two pictures.
    const QImage with = picture(top, rect);
    blank();
    const QImage without = picture(top, rect);
    restore();
    return { text.toStdString(), text_contrast(with, without), disabled };
}

// Gives the rectangle that picture() expects. For top itself it starts at 0, 0.
QRect in_top(QWidget *top, QWidget *w)
{
    return QRect(w->mapTo(top, QPoint(0, 0)), w->size());
}

// Every text that `top` and its children show.
std::vector<Reading> readings(QWidget *top)
{
    std::vector<Reading> out;
    QList<QWidget *> all = top->findChildren<QWidget *>();
    // findChildren() searches all levels but leaves out top itself, which matters for a menu: it
    // is the top and draws its texts itself.
    all.prepend(top);
    for (QWidget *w : all) {
        // A child of a hidden parent is not visible either, so texts on parts that are not being
        // shown are not counted.
        if (!w->isVisible())
            continue;
        const bool disabled = !w->isEnabled();
        if (auto *label = qobject_cast<QLabel *>(w); label && !label->text().isEmpty()) {
            const QString text = label->text();
            // A space draws no pixels, so the difference between the two pictures is the text
            // alone.
            out.push_back(measure(
                top, in_top(top, label), text, disabled,
                [label] { label->setText(QStringLiteral(" ")); },
                [label, text] { label->setText(text); }));
        } else if (auto *button = qobject_cast<QAbstractButton *>(w);
                   button && !button->text().isEmpty()) {
            // The text is kept with its ampersand, so setting it again also brings back the
            // mnemonic that setText() drops for the space.
            const QString text = button->text();
            out.push_back(measure(
                top, in_top(top, button), text, disabled,
                [button] { button->setText(QStringLiteral(" ")); },
                [button, text] { button->setText(text); }));
        } else if (auto *field = qobject_cast<QLineEdit *>(w)) {
            // A combo box's own field is read with the box.
            if (qobject_cast<QComboBox *>(field->parentWidget()))
                continue;
            const QString text = field->text();
            const QString hint = field->placeholderText();
            if (text.isEmpty() && hint.isEmpty())
                continue;
            out.push_back(measure(
                top, in_top(top, field), text.isEmpty() ? hint : text, disabled,
                [field] {
                    // Both go: with only the text cleared, the field would draw its placeholder,
                    // and the second picture would contain a text again.
                    field->setText(QString());
                    field->setPlaceholderText(QString());
                },
                [field, text, hint] {
                    field->setPlaceholderText(hint);
                    field->setText(text);
                }));
        } else if (auto *box = qobject_cast<QComboBox *>(w); box && box->currentIndex() >= 0) {
            // A closed box draws its current item, so that item is blanked in place and the
            // selection stays as it is.
            const int at = box->currentIndex();
            const QString text = box->itemText(at);
            out.push_back(measure(
                top, in_top(top, box), text, disabled,
                [box, at] { box->setItemText(at, QStringLiteral(" ")); },
                [box, at, text] { box->setItemText(at, text); }));
        } else if (auto *menu = qobject_cast<QMenu *>(w)) {
            for (QAction *action : menu->actions()) {
                if (action->isSeparator() || action->text().isEmpty())
                    continue;
                const QString text = action->text();
                // The shortcut is drawn in the same row, so it is blanked with the text and the
                // row's reading covers both. It is kept here because the restore step has to set
                // it again.
                const QKeySequence keys = action->shortcut();
                out.push_back(measure(
                    top, menu->actionGeometry(action), text, !action->isEnabled(),
                    [action] {
                        action->setText(QStringLiteral(" "));
                        action->setShortcut({});
                    },
                    [action, text, keys] {
                        action->setText(text);
                        action->setShortcut(keys);
                    }));
            }
        } else if (auto *list = qobject_cast<QTreeView *>(w); list && list->model()) {
            // The cells' texts belong to the model and are not blanked. One picture of the
            // viewport therefore serves all cells, each judged against its own most frequent
            // colour. It shows the viewport, not the whole view, because visualRect() uses
            // viewport coordinates.
            const QImage shown = picture(top, in_top(top, list->viewport()));
            QAbstractItemModel *model = list->model();
            for (int row = 0; row < model->rowCount(list->rootIndex()); ++row)
                for (int column = 0; column < model->columnCount(list->rootIndex()); ++column) {
                    const QModelIndex index = model->index(row, column, list->rootIndex());
                    QRect cell = list->visualRect(index);
                    const QString text = index.data().toString();
                    if (text.isEmpty() || cell.isEmpty() || list->isColumnHidden(column))
                        continue;
                    // The text only, not the icon before the name.
                    if (column == 0)
                        cell.setLeft(cell.left() + list->iconSize().width() + 6);
                    // The cell is cut to the visible part first: copy() fills whatever lies
                    // outside the picture with pixels of its own, and those would count as a
                    // colour.
                    out.push_back({ text.toStdString(),
                        flat_contrast(shown.copy(cell.intersected(shown.rect()))), disabled });
                }
            QHeaderView *header = list->header();
            const QImage head = picture(top, in_top(top, header));
            for (int section = 0; section < header->count(); ++section) {
                if (header->isSectionHidden(section))
                    continue;
                // Three pixels are left out on each side to keep the section's edges out of the
                // count. A section at 200, 100 wide in a header 24 high, is read from 203, 3 over
                // 94 by 18 pixels.
                const QRect cell(header->sectionViewportPosition(section) + 3, 3,
                    header->sectionSize(section) - 6, header->height() - 6);
                out.push_back({ model->headerData(section, Qt::Horizontal).toString().toStdString(),
                    flat_contrast(head.copy(cell)), disabled });
            }
        }
    }
    return out;
}

// The texts below their least contrast, as "text: ratio"; and how many were read.
std::pair<std::vector<std::string>, std::size_t> low(QWidget *top)
{
    // The number of texts read is returned as well, because an empty list alone could also mean
    // that no text was found.
    std::vector<std::string> out;
    const std::vector<Reading> read = readings(top);
    for (const Reading &r : read) {
        const double need = r.disabled ? test::k_min_disabled_contrast : test::k_min_contrast;
        if (r.ratio < need)
            out.push_back(
                r.text + ": " + std::to_string(r.ratio) + (r.disabled ? " (disabled)" : ""));
    }
    return { out, read.size() };
}

// Waits until a visible top-level widget of that class or a subclass exists, since the dialogs are
// opened from a coroutine and may not be there yet. The result is null if the wait ends without
// one, so callers check it.
QWidget *shown_top_level(const char *class_name)
{
    QWidget *found = nullptr;
    wait_until([&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->inherits(class_name) && w->isVisible())
                found = w;
        return found != nullptr;
    });
    return found;
}

// Each test runs once for each theme name given as its parameter. The runtime is started once for
// the whole suite, because the dialog tests spawn their coroutines on it.
class QtLook : public ::testing::TestWithParam<const char *>
{
protected:
    static void SetUpTestSuite() { host::Runtime::instance().start(); }
    static void TearDownTestSuite() { host::Runtime::instance().stop(); }
    void SetUp() override
    {
        host::use_interface_language(QStringLiteral("de"));
        // Set before the test body builds its widgets, so they are created under the theme being
        // measured.
        host::use_interface_theme(QString::fromLatin1(GetParam()));
    }
    void TearDown() override { host::use_interface_theme(QStringLiteral("system")); }

    // Checks the background first and the texts second, because contrast alone would accept a
    // light box in the dark theme as long as its text is dark.
    void expect_readable(QWidget *top, const char *what)
    {
        // A failed assertion leaves only this function, not the test that called it, so a test
        // that goes on using the pointer has to check it again.
        ASSERT_TRUE(top) << what;
        // Handles pending layout and style events first, so that the positions readings() takes
        // from the widgets are the ones drawn.
        QApplication::processEvents();
        // Dark in the dark theme, light in the light one.
        std::map<QRgb, int> counts;
        // The two limits leave a gap on purpose: a middle ground with a luminance of 0.3, say,
        // fails in both themes.
        const double ground
            = test::luminance(QColor(ground_of(picture(top, top->rect()), counts)).rgb());
        if (QLatin1String(GetParam()) == QLatin1String("dark"))
            EXPECT_LT(ground, 0.05) << what;
        else
            EXPECT_GT(ground, 0.6) << what;
        const auto [texts, read] = low(top);
        // Without this, a widget in which no text was found would pass with an empty list of
        // failures.
        EXPECT_GT(read, 0u) << what;
        EXPECT_EQ(texts, std::vector<std::string>()) << what;
    }
};

} // namespace

// The card of each kind over a page, and the text field menu with its disabled items.
TEST_P(QtLook, PageCardAndTextFieldMenuAreReadable)
{
    QWebEngineView view;
    view.resize(800, 600);
    // The card is a child of this view and counts as visible only while the view is shown;
    // otherwise readings() would skip all of it.
    view.show();
    for (const auto kind : { tabs::PageQuestion::Kind::confirm, tabs::PageQuestion::Kind::prompt,
             tabs::PageQuestion::Kind::leave, tabs::PageQuestion::Kind::download }) {
        SCOPED_TRACE(int(kind));
        tabs::PageQuestion question;
        question.kind = kind;
        question.origin = QStringLiteral("example.org");
        question.text = QStringLiteral("Wirklich löschen?");
        question.value = QStringLiteral("Vorgabe");
        auto *card = new tabs::PageCard(question, &view);
        card->set_more(2);
        card->place();
        card->show();
        expect_readable(card, "the card");
        // The view would keep the card until its own end, so it is deleted here and the next kind
        // has the view to itself.
        delete card;
    }

    // A text field's menu: the page's own editing actions, undo and redo disabled on a fresh page.
    QMenu menu;
    // The actions stay the property of the page, and the menu only shows them. Being declared
    // after the view, the menu is destroyed before it.
    for (const auto action : { QWebEnginePage::Undo, QWebEnginePage::Redo, QWebEnginePage::Cut,
             QWebEnginePage::Copy, QWebEnginePage::Paste, QWebEnginePage::SelectAll })
        menu.addAction(view.pageAction(action));
    menu.addSeparator();
    menu.addAction(view.pageAction(QWebEnginePage::InspectElement));
    // popup() returns at once, where exec() would block here until the menu is closed.
    menu.popup(QPoint(100, 100));
    ASSERT_TRUE(wait_until([&] { return menu.isVisible(); }));
    // Makes sure the menu really holds a disabled item, so that the lower minimum for disabled
    // texts is exercised too.
    EXPECT_FALSE(view.pageAction(QWebEnginePage::Redo)->isEnabled());
    expect_readable(&menu, "the text field menu");
}

// The message boxes the program asks and tells with.
TEST_P(QtLook, MessageBoxesAreReadable)
{
    // Empty until the box is answered, then yes or no. It is shared so that the posted callback
    // still has a valid target if the test returns early.
    auto asked = std::make_shared<std::optional<bool>>();
    host::Runtime::instance().spawn([asked]() -> QCoro::Task<void> {
        auto box
            = shell::confirm_box(QStringLiteral("Velok App"), QStringLiteral("Alle Daten löschen?"),
                QStringLiteral("Ja"), QStringLiteral("Abbrechen"));
        const bool yes = co_await std::move(box);
        // The answer is written on the main thread, the one that polls it below, so it needs no
        // lock.
        host::post_to_main([asked, yes] { *asked = yes; });
    });
    auto *box = qobject_cast<QMessageBox *>(shown_top_level("QMessageBox"));
    expect_readable(box, "the confirm box");
    // Needed although expect_readable() checks the pointer: its assertion does not end this test,
    // and the next line would use a null box.
    ASSERT_TRUE(box);
    box->reject();
    EXPECT_TRUE(wait_until([&] { return asked->has_value(); }));
}

// The file dialog: every name, size, kind and date whole, its buttons and fields readable.
TEST_P(QtLook, FileDialogShowsItsColumnsWholeAndReadable)
{
    // One folder for every run: the dialog opens where the last one was left.
    static TempFolder folder;
    // A long name and a size of several digits make the columns need real width. Later runs
    // overwrite the same files, so the folder still holds three entries.
    folder.write(QStringLiteral("Konfiguration der Infrastruktur.json"), QByteArray(28000, 'x'));
    folder.write(QStringLiteral("notizen.txt"), "n");
    QDir().mkpath(folder.file(QStringLiteral("Unterordner")));
    // The working directory belongs to the whole process, so it is put back at the end for the
    // tests that follow.
    const QString before = QDir::currentPath();
    QDir::setCurrent(folder.path());
    host::AppHost app(context::AssetTable({}, {}));
    infra::FileDialogRequest request;
    request.title = QStringLiteral("Konfigurationsdatei auswählen");
    request.filters = QStringLiteral("Konfiguration (*.json *.txt);;Alle Dateien (*)");
    auto chosen = std::make_shared<bool>(false);
    host::Runtime::instance().spawn([&app, request, chosen]() -> QCoro::Task<void> {
        auto dialog = infra::run_file_dialog(app, request);
        (void)co_await std::move(dialog);
        host::post_to_main([chosen] { *chosen = true; });
    });
    auto *dialog = qobject_cast<QFileDialog *>(shown_top_level("QFileDialog"));
    ASSERT_TRUE(dialog);
    QTreeView *list = nullptr;
    // The dialog can hold more than one tree view; the visible one is the list that the user sees.
    for (QTreeView *v : dialog->findChildren<QTreeView *>())
        if (v->isVisible())
            list = v;
    ASSERT_TRUE(list);
    // The model fills in the folder's entries in the background, so the rows are waited for: two
    // files and one folder.
    ASSERT_TRUE(wait_until([&] { return list->model()->rowCount(list->rootIndex()) == 3; }));
    QApplication::processEvents();
    // Each column as wide as its widest text and its heading.
    for (int column = 0; column < list->header()->count(); ++column) {
        if (list->isColumnHidden(column))
            continue;
        SCOPED_TRACE(list->model()->headerData(column, Qt::Horizontal).toString().toStdString());
        int widest = 0;
        for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
            widest = std::max(widest,
                list->sizeHintForIndex(list->model()->index(row, column, list->rootIndex()))
                    .width());
        // A narrower column would cut a text short. If the widest cell needs 240 pixels and the
        // heading 90, the column must have at least 240; where the heading is wider, the next
        // check decides.
        EXPECT_GE(list->columnWidth(column), widest);
        EXPECT_GE(list->columnWidth(column), list->header()->sectionSizeHint(column));
    }
    expect_readable(dialog, "the file dialog");
    dialog->reject();
    // The coroutine holds a reference to app, a local of this test, so the test waits for it to
    // finish. Only the end of the dialog counts here, not what was chosen.
    EXPECT_TRUE(wait_until([&] { return *chosen; }));
    QDir::setCurrent(before);
}

// The names go to use_interface_theme() unchanged, and expect_readable() treats a name other than
// "dark" as a light theme.
INSTANTIATE_TEST_SUITE_P(Themes, QtLook, ::testing::Values("dark", "light"));
