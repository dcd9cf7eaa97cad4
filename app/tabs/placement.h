#pragma once

#include <cstdint>
#include <optional>

#include "tabs/tab_table.h"

namespace velok::tabs {

// A report passes when it carries no number, or a number above the last accepted one, which
// it then becomes.
bool accept_seq(std::uint64_t &last, std::optional<std::uint64_t> seq);

// Each value rounded half away from zero; a negative or unreadable size becomes 0.
ViewRect round_rect(double x, double y, double width, double height);

// `view_bounds` and `view_hidden` of the UI document `document` (empty: not known): the
// sequence lock is held while the views move. The first report of another document than the
// last one starts a new sequence, with the page view uncovered, as a fresh page assumes.
void report_view_bounds(Tabs &tabs, TabOps &ops, const QString &document, double x, double y,
    double width, double height, std::optional<std::uint64_t> seq);
void report_view_hidden(Tabs &tabs, TabOps &ops, const QString &document, bool hidden,
    std::optional<std::uint64_t> seq);

} // namespace velok::tabs
