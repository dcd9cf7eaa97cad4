#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace velok::kernel {

// One entry of a web view's context menu as the engine built it. `id` lets the caller find its
// own action again; the filter never changes it.
struct MenuEntry
{
    int id = -1;
    bool separator = false;
    QString name; // the item's name (see context_menu_name), empty when it has none
    QString label;
    std::vector<MenuEntry> children;
};

// True when the label, lower-cased, mentions the browser's brand, its assistant, passwords,
// importing, autofill, sharing or web capture (English or Russian).
bool is_unwanted_menu_label(const QString &label);

// True for the 22 item names that may stay in a context menu.
bool is_kept_menu_name(const QString &name);

// Drops every item whose name is not kept or whose label is unwanted (from the last item up,
// recursing into kept submenus), then tidies the separators: none first, none last, never two
// in a row.
std::vector<MenuEntry> filter_menu_items(std::vector<MenuEntry> items);

// The translation item that tab web views put at the top of their menu.
struct TranslationItem
{
    QString label; // Russian source text
    QString command; // payload of "ui:command"
};
// The selection's item wherever there is a selection, fields included; otherwise none in
// editable targets, else by whether the page is translated.
std::optional<TranslationItem> translation_item(
    bool editable, bool has_selection, bool page_translated);

} // namespace velok::kernel
