#include "tabs/placement.h"

#include <algorithm>
#include <cmath>

namespace velok::tabs {

namespace {

// Far beyond any screen; keeps absurd reports finite.
constexpr double k_limit = 1e9;

double round_coord(double v)
{
    if (std::isnan(v))
        return 0;
    return std::round(std::clamp(v, -k_limit, k_limit));
}

// A UI page that reloads (by its developer tools, or after its renderer crashed) numbers its
// reports from 1 again and knows nothing of what its predecessor covered.
void follow_document(ViewSeq &s, TabOps &ops, const QString &document)
{
    if (document.isEmpty() || document == s.document)
        return;
    const bool first = s.document.isEmpty();
    s.document = document;
    s.bounds = 0;
    s.hidden = 0;
    if (!first)
        ops.set_view_hidden(false);
}

} // namespace

bool accept_seq(std::uint64_t &last, std::optional<std::uint64_t> seq)
{
    if (!seq)
        return true;
    if (*seq <= last)
        return false;
    last = *seq;
    return true;
}

ViewRect round_rect(double x, double y, double width, double height)
{
    return { round_coord(x), round_coord(y), std::max(round_coord(width), 0.0),
        std::max(round_coord(height), 0.0) };
}

void report_view_bounds(Tabs &tabs, TabOps &ops, const QString &document, double x, double y,
    double width, double height, std::optional<std::uint64_t> seq)
{
    auto s = tabs.seq.lock();
    follow_document(*s, ops, document);
    if (!accept_seq(s->bounds, seq))
        return;
    ops.set_view_bounds(round_rect(x, y, width, height));
}

void report_view_hidden(
    Tabs &tabs, TabOps &ops, const QString &document, bool hidden, std::optional<std::uint64_t> seq)
{
    auto s = tabs.seq.lock();
    follow_document(*s, ops, document);
    if (!accept_seq(s->hidden, seq))
        return;
    ops.set_view_hidden(hidden);
}

} // namespace velok::tabs
