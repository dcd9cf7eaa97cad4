#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/history_records.h"

namespace velok::history {

// Byte trigrams of the visits' lower-cased titles and addresses, so that a text found in few
// visits is answered without reading them all. A posting is a visit's `seq`, its place in the
// list: seqs rise along the list, so every posting list is in list order. Postings of visits
// that were moved or removed since, or of an old title, stay until the next rebuild; a lookup
// tells them apart, and the caller checks every candidate against the visit itself.
class VisitIndex
{
public:
    // Gives the visits (oldest first) fresh seqs and indexes them all.
    void rebuild(std::vector<Visit> &visits);
    // Indexes a visit just appended at the end of the list: a seq above all others.
    void add_last(Visit &visit);
    // Indexes a new title of a visit already in the list, under its seq.
    void add_title(const Visit &visit);
    // The visit was moved or removed: its postings are stale.
    void note_removed(const Visit &visit);
    // Rebuilds once stale postings outweigh live ones; call after a change to the list.
    void compact(std::vector<Visit> &visits);

    // The posting list to walk for a query: that of the query's rarest trigram. Empty when some
    // trigram occurs nowhere; nothing (nullptr) when the query is shorter than a trigram.
    const std::vector<std::uint32_t> *candidates(std::string_view query) const;

    // The visit with that seq, or nullptr when none has it any more.
    static const Visit *find(const std::vector<Visit> &visits, std::uint32_t seq);

    std::size_t postings() const { return m_postings; }

private:
    void add_text(std::uint32_t seq, std::string_view key);
    void add_visit(const Visit &visit);

    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> m_lists;
    std::uint32_t m_next = 0;
    std::size_t m_postings = 0;
    std::size_t m_stale = 0; // an estimate, in postings
};

} // namespace velok::history
