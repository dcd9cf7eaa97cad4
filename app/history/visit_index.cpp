/*
 * Narrows a text search over the visits with one posting list per byte trigram. Appending a visit
 * gives it the next seq and adds that to the lists of its title's and address's trigrams; a lookup
 * picks one list, and its seqs are resolved by binary search in the visits. Removals only raise a
 * stale count until a rebuild renumbers every visit, so a seq must not be kept across one.
 */
#include "history/visit_index.h"

#include <algorithm>

namespace velok::history {

namespace {

// Needs three bytes from `at`. The casts to uint8_t keep a byte above 0x7f from being
// sign-extended over the others: "abc" gives 0x616263.
std::uint32_t trigram(std::string_view text, std::size_t at)
{
    return std::uint32_t(std::uint8_t(text[at])) << 16
        | std::uint32_t(std::uint8_t(text[at + 1])) << 8
        | std::uint32_t(std::uint8_t(text[at + 2]));
}

std::size_t trigram_count(std::string_view text)
{
    return text.size() < 3 ? 0 : text.size() - 2;
}

const PostingList k_none;

} // namespace

void PostingList::put_gap(std::uint32_t gap)
{
    // Low seven bits go first, with 0x80 on every byte but the last: 300 is written as 0xac 0x02.
    while (gap >= 0x80) {
        m_bytes.push_back(std::uint8_t(gap | 0x80));
        gap >>= 7;
    }
    m_bytes.push_back(std::uint8_t(gap));
}

std::uint32_t PostingList::gap_before(std::size_t end, std::size_t &begin) const
{
    // Needs `end` above 0. Bytes with 0x80 set belong to this gap; the first one without it, going
    // back, ends the gap before.
    begin = end - 1;
    while (begin > 0 && (m_bytes[begin - 1] & 0x80))
        --begin;
    std::uint32_t gap = 0;
    for (std::size_t at = end; at-- > begin;)
        gap = gap << 7 | (m_bytes[at] & 0x7f);
    return gap;
}

void PostingList::Reverse::next()
{
    std::size_t begin = 0;
    m_value -= m_list->gap_before(m_pos, begin);
    m_pos = begin;
}

bool PostingList::insert(std::uint32_t seq)
{
    if (m_count == 0 || seq > m_last) {
        // The first gap is the first seq itself.
        put_gap(seq - (m_count == 0 ? 0 : m_last));
        m_last = seq;
        ++m_count;
        return true;
    }
    // A seq below the last (a new title of an older visit): the gaps after its place are
    // written again. Such a visit is near the end of the list, so few are.
    std::vector<std::uint32_t> after;
    Reverse r(*this);
    for (; !r.done() && r.value() > seq; r.next())
        after.push_back(r.value());
    if (!r.done() && r.value() == seq)
        return false;
    // With 3, 7, 12 and a new 9, the walk stops at 7: the bytes are cut after its gap, then 2 and
    // 3 are written. `m_last` stays 12.
    m_bytes.resize(r.position());
    std::uint32_t before = r.done() ? 0 : r.value();
    put_gap(seq - before);
    before = seq;
    for (auto it = after.rbegin(); it != after.rend(); before = *it++)
        put_gap(*it - before);
    ++m_count;
    return true;
}

void VisitIndex::rebuild(std::vector<Visit> &visits)
{
    m_lists.clear();
    m_next = 0;
    m_postings = 0;
    m_stale = 0;
    for (Visit &v : visits)
        add_last(v);
    for (auto &[gram, list] : m_lists)
        list.shrink();
}

void VisitIndex::add_last(Visit &visit)
{
    visit.seq = m_next++;
    add_visit(visit);
}

void VisitIndex::add_title(const Visit &visit)
{
    add_text(visit.seq, visit.title_search());
}

void VisitIndex::add_visit(const Visit &visit)
{
    add_text(visit.seq, visit.title_search());
    add_text(visit.seq, visit.url_search());
}

void VisitIndex::add_text(std::uint32_t seq, std::string_view key)
{
    for (std::size_t at = 0; at + 3 <= key.size(); ++at)
        if (m_lists[trigram(key, at)].insert(seq))
            ++m_postings;
}

void VisitIndex::note_removed(const Visit &visit)
{
    // Repeated trigrams are counted each time, though a visit has one posting for them: "aaaa"
    // adds 2 here but only 1 to `m_postings`.
    m_stale += trigram_count(visit.title_search()) + trigram_count(visit.url_search());
}

void VisitIndex::compact(std::vector<Visit> &visits)
{
    // The fixed 4096 spares a small index from frequent rebuilds: with 10000 postings, one waits
    // for more than 9096 stale ones.
    if (visits.empty() || m_stale > m_postings / 2 + 4096)
        rebuild(visits);
}

const PostingList *VisitIndex::candidates(std::string_view query) const
{
    if (query.size() < 3)
        return nullptr;
    const PostingList *rarest = nullptr;
    for (std::size_t at = 0; at + 3 <= query.size(); ++at) {
        auto it = m_lists.find(trigram(query, at));
        // A visit containing the query has all of its trigrams, so one missing trigram rules out
        // every visit.
        if (it == m_lists.end())
            return &k_none;
        if (!rarest || it->second.size() < rarest->size())
            rarest = &it->second;
    }
    return rarest;
}

const Visit *VisitIndex::find(const std::vector<Visit> &visits, std::uint32_t seq)
{
    auto it = std::lower_bound(visits.begin(), visits.end(), seq,
        [](const Visit &v, std::uint32_t s) { return v.seq < s; });
    return it != visits.end() && it->seq == seq ? &*it : nullptr;
}

} // namespace velok::history
