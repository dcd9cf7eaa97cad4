/*
 * Checks which entries of a context menu survive filtering and which translation entry is offered
 * for a click. filter_menu_items judges each entry by name and label, goes into the submenus it
 * keeps, and tidies the separators that are left; shape() writes the result as a short string, so
 * a whole menu tree can be compared at once. translation_item depends on three flags only and is
 * tested apart from the filter.
 */
#include <gtest/gtest.h>

#include "kernel/context_menu_filter.h"

using namespace velok::kernel;

namespace {

// The name is a plain ASCII key, while the label is what the user reads and may be Cyrillic, so it
// is passed as a QString.
MenuEntry item(int id, const char *name, const QString &label)
{
    MenuEntry e;
    e.id = id;
    e.name = QString::fromLatin1(name);
    e.label = label;
    return e;
}

// A separator has neither name nor label. The filter must go by the flag, since an ordinary entry
// with an empty name is removed.
MenuEntry sep(int id)
{
    MenuEntry e;
    e.id = id;
    e.separator = true;
    return e;
}

// The menu written as ids, separators as "|", submenus in brackets.
std::string shape(const std::vector<MenuEntry> &items)
{
    std::string out;
    for (const auto &e : items) {
        if (!out.empty())
            out += ' ';
        out += e.separator ? std::string("|") : std::to_string(e.id);
        // Recurses for submenus, so entry 20 holding 22, a separator and 26 is written "20[22 |
        // 26]". An empty submenu looks like a plain entry.
        if (!e.children.empty())
            out += "[" + shape(e.children) + "]";
    }
    return out;
}

} // namespace

// An entry needs both: a name on the kept list, matched exactly ("Copy" fails where "copy"
// passes), and a label without an unwanted phrase, matched in any case and in Cyrillic too.
// Matching is by substring, so "Knowledge base" goes because of the letters inside it.
TEST(ContextMenuFilter, ItemsStayOnlyWithAKeptNameAndAWantedLabel)
{
    const struct
    {
        const char *name;
        QString label;
        bool stays;
    } cases[] = {
        { "copy", QStringLiteral("Copy"), true },
        { "copy", QStringLiteral("Копировать"), true },
        { "inspectElement", QStringLiteral("Inspect"), true },
        { "other", QStringLiteral("Spelling suggestion"), true },
        { "viewSource", QStringLiteral("View page source"), false },
        { "", QStringLiteral("Copy"), false },
        { "Copy", QStringLiteral("Copy"), false },
        { "other", QStringLiteral("ПОДЕЛИТЬСЯ"), false },
        { "other", QStringLiteral("Ask CoPilot"), false },
        { "paste", QStringLiteral("Show saved PASSWORDS"), false },
        { "saveAs", QStringLiteral("Knowledge base"), false }, // "edge" inside a word
        { "print", QStringLiteral("Печать"), true },
        { "undo", QStringLiteral("Сохранённые Пароли"), false },
        { "redo", QStringLiteral("ИМПОРТ закладок"), false },
        { "selectAll", QStringLiteral("Автозаполнение"), false },
        { "saveImageAs", QStringLiteral("Web Capture"), false },
        { "saveMediaAs", QStringLiteral("Веб-записка"), false },
        { "back", QStringLiteral("Microsoft Translator"), false },
        { "forward", QStringLiteral("Autofill address"), false },
        { "reload", QStringLiteral("Import favourites"), false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.label.toStdString());
        // The menu holds this one entry, so its size afterwards is the verdict.
        const auto out = filter_menu_items({ item(1, c.name, c.label) });
        EXPECT_EQ(out.size(), c.stays ? 1u : 0u);
    }
}

// Separators are tidied after removal, not before: in "copy, separator, share, separator, paste"
// the two separators only become neighbours once share has gone, and one of them must go too.
TEST(ContextMenuFilter, SeparatorsAndSubmenus)
{
    const auto copy = [](int id) { return item(id, "copy", QStringLiteral("Copy")); };
    const auto paste = [](int id) { return item(id, "paste", QStringLiteral("Paste")); };
    // "share" is not a kept name, so this entry is removed whatever its label says.
    const auto gone = [](int id) { return item(id, "share", QStringLiteral("Share")); };
    MenuEntry kept_sub = item(20, "other", QStringLiteral("More"));
    // Inside the submenu, 21 leads and 27 trails, so both go; 23 is removed; 24 and 25 are
    // neighbours and become one. What is left is "22 | 26".
    kept_sub.children = { sep(21), copy(22), gone(23), sep(24), sep(25), paste(26), sep(27) };
    // Both children would pass on their own. They go because the parent's name is not kept, and
    // they are not moved up into the outer menu.
    MenuEntry dropped_sub = item(30, "writingDirection", QStringLiteral("Direction"));
    dropped_sub.children = { copy(31), paste(32) };

    const struct
    {
        const char *name;
        std::vector<MenuEntry> in;
        std::string out;
    } cases[] = {
        { "tidied separators", { sep(1), copy(2), sep(3), sep(4), paste(5), sep(6) }, "2 | 5" },
        { "removal leaves two separators", { copy(1), sep(2), gone(3), sep(4), paste(5) },
            "1 | 5" },
        { "only separators", { sep(1), sep(2) }, "" },
        { "everything removed", { gone(1), sep(2), gone(3) }, "" },
        { "kept submenu is filtered inside", { copy(1), sep(2), kept_sub }, "1 | 20[22 | 26]" },
        { "dropped submenu goes with its children", { dropped_sub, sep(2), copy(3) }, "3" },
        { "empty menu", {}, "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape(filter_menu_items(c.in)), c.out);
    }
}

// A selection decides first, in a field or not. Without one, a field gets no entry, and elsewhere
// the page entry depends on whether the page is already translated. The translated flag therefore
// matters only when the other two are false.
TEST(ContextMenuFilter, TranslationItemByTarget)
{
    const struct
    {
        bool editable, selection, translated;
        // Both are set or both are empty: an empty label stands for no entry at all.
        std::optional<QString> label, command;
    } cases[] = {
        // A selection in a field is translated; the field's menu never offers the page.
        { true, true, false, QStringLiteral("Перевести выделенный текст"),
            QStringLiteral("translate") },
        { true, true, true, QStringLiteral("Перевести выделенный текст"),
            QStringLiteral("translate") },
        { true, false, true, std::nullopt, std::nullopt },
        { true, false, false, std::nullopt, std::nullopt },
        { false, true, true, QStringLiteral("Перевести выделенный текст"),
            QStringLiteral("translate") },
        { false, false, true, QStringLiteral("Показать оригинал страницы"),
            QStringLiteral("translate-page") },
        { false, false, false, QStringLiteral("Перевести страницу"),
            QStringLiteral("translate-page") },
    };
    for (const auto &c : cases) {
        const auto t = translation_item(c.editable, c.selection, c.translated);
        // Fatal, so that the label and command below are only read from a row that has them.
        ASSERT_EQ(t.has_value(), c.label.has_value());
        if (t) {
            EXPECT_EQ(t->label, *c.label);
            EXPECT_EQ(t->command, *c.command);
        }
    }
}
