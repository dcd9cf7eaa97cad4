#include "history/visit_index.h"

#include <algorithm>

namespace velok::history {

namespace {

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

const std::vector<std::uint32_t> k_none;

} // namespace

void VisitIndex::rebuild(std::vector<Visit> &visits)
{
    m_lists.clear();
    m_next = 0;
    m_postings = 0;
    m_stale = 0;
    for (Visit &v : visits)
        add_last(v);
}

void VisitIndex::add_last(Visit &visit)
{
    visit.seq = m_next++;
    add_visit(visit);
}

void VisitIndex::add_title(const Visit &visit)
{
    add_text(visit.seq, visit.title_key);
}

void VisitIndex::add_visit(const Visit &visit)
{
    add_text(visit.seq, visit.title_key);
    add_text(visit.seq, visit.url_key);
}

void VisitIndex::add_text(std::uint32_t seq, std::string_view key)
{
    for (std::size_t at = 0; at + 3 <= key.size(); ++at) {
        std::vector<std::uint32_t> &list = m_lists[trigram(key, at)];
        if (list.empty() || list.back() < seq) {
            list.push_back(seq);
        } else {
            // A new title of a visit that is not the last one: its place keeps the list sorted.
            auto it = std::lower_bound(list.begin(), list.end(), seq);
            if (it != list.end() && *it == seq)
                continue;
            list.insert(it, seq);
        }
        ++m_postings;
    }
}

void VisitIndex::note_removed(const Visit &visit)
{
    m_stale += trigram_count(visit.title_key) + trigram_count(visit.url_key);
}

void VisitIndex::compact(std::vector<Visit> &visits)
{
    if (visits.empty() || m_stale > m_postings / 2 + 4096)
        rebuild(visits);
}

const std::vector<std::uint32_t> *VisitIndex::candidates(std::string_view query) const
{
    if (query.size() < 3)
        return nullptr;
    const std::vector<std::uint32_t> *rarest = nullptr;
    for (std::size_t at = 0; at + 3 <= query.size(); ++at) {
        auto it = m_lists.find(trigram(query, at));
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
