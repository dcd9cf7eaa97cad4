/*
 * Reduces a context menu to entries with a listed name and no unwanted word in the label, and
 * separately picks the translation entry. The filter takes the list by value, calls itself for
 * submenus and tidies separators last, since removing entries can leave separators side by side.
 */
#include "kernel/context_menu_filter.h"

#include <array>

namespace velok::kernel {

namespace {

// The size must equal the number of names: a spare slot would be a null pointer, which compares
// equal to an empty name and would let unnamed entries stay.
constexpr std::array<const char *, 22> k_kept_names = {
    "back", "forward", "reload", "saveAs", "print", // navigation
    "cut", "copy", "paste", "pasteAndMatchStyle", "selectAll", "undo", "redo", "emoji", // editing
    "openLinkInNewWindow", "copyLinkLocation", "saveLinkAs", // links
    "copyImage", "copyImageLocation", "saveImageAs", "saveMediaAs", // images and media
    "inspectElement", // developer tools
    "other", // items without a name of their own
};

const std::array<QString, 13> &unwanted_words()
{
    // Here a spare slot would be an empty string, which every label contains, so every entry would
    // be dropped.
    static const std::array<QString, 13> words = {
        QStringLiteral("edge"), QStringLiteral("microsoft"), QStringLiteral("copilot"),
        QStringLiteral("password"),
        QStringLiteral("парол"), // i18n-skip
        QStringLiteral("import"),
        QStringLiteral("импорт"), // i18n-skip
        QStringLiteral("autofill"),
        QStringLiteral("автозаполн"), // i18n-skip
        QStringLiteral("share"),
        QStringLiteral("поделиться"), // i18n-skip
        QStringLiteral("web capture"),
        QStringLiteral("веб-запис"), // i18n-skip
    };
    return words;
}

void tidy_separators(std::vector<MenuEntry> &items)
{
    // Starting with true treats the list's start as a separator, so a leading one goes too. With S
    // for a separator, S A S S B S becomes A S B S in the loop, and the check after it removes the
    // last S.
    bool previous_separator = true;
    for (std::size_t i = 0; i < items.size();) {
        if (items[i].separator && previous_separator) {
            items.erase(items.begin() + std::ptrdiff_t(i));
            continue;
        }
        previous_separator = items[i].separator;
        ++i;
    }
    if (!items.empty() && items.back().separator)
        items.pop_back();
}

} // namespace

bool is_unwanted_menu_label(const QString &label)
{
    // Only the label is lower-cased, so the listed words must be in lower case already.
    const QString lower = label.toLower();
    for (const QString &word : unwanted_words())
        if (lower.contains(word))
            return true;
    return false;
}

bool is_kept_menu_name(const QString &name)
{
    for (const char *kept : k_kept_names)
        if (name == QLatin1String(kept))
            return true;
    return false;
}

std::vector<MenuEntry> filter_menu_items(std::vector<MenuEntry> items)
{
    // Going backwards, an erase shifts only entries that are already handled, and the test before
    // the decrement lets an empty list end at once.
    for (std::size_t i = items.size(); i-- > 0;) {
        MenuEntry &item = items[i];
        if (item.separator)
            continue;
        // A listed name is not enough: "other" with the label "Import" still goes.
        if (!is_kept_menu_name(item.name) || is_unwanted_menu_label(item.label)) {
            items.erase(items.begin() + std::ptrdiff_t(i));
            continue;
        }
        if (!item.children.empty())
            item.children = filter_menu_items(std::move(item.children));
    }
    tidy_separators(items);
    return items;
}

std::optional<TranslationItem> translation_item(
    bool editable, bool has_selection, bool page_translated)
{
    // A selection inside a field is translated like any other; the page is not translated from
    // a field's menu.
    if (has_selection)
        return TranslationItem { QStringLiteral("Перевести выделенный текст"),
            QStringLiteral("translate") };
    if (editable)
        return std::nullopt;
    if (page_translated)
        return TranslationItem { QStringLiteral("Показать оригинал страницы"),
            QStringLiteral("translate-page") };
    return TranslationItem { QStringLiteral("Перевести страницу"),
        QStringLiteral("translate-page") };
}

} // namespace velok::kernel
