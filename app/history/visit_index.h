#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/history_records.h"

namespace velok::history {

// A rising list of seqs, kept as the gaps between them in LEB128 bytes: most trigrams are in
// many visits close together, so a posting takes one byte rather than four. A gap's last byte
// is the only one below 0x80, so the list also reads backwards, newest first.
class PostingList
{
public:
    // Adds `seq` in its place; false when it is there already.
    bool insert(std::uint32_t seq);
    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    void shrink() { m_bytes.shrink_to_fit(); }

    // Walks the list from its highest seq down.
    class Reverse
    {
    public:
        explicit Reverse(const PostingList &list)
            : m_list(&list)
            , m_pos(list.m_bytes.size())
            , m_value(list.m_last)
        { }
        bool done() const { return m_pos == 0; }
        std::uint32_t value() const { return m_value; }
        // Moves to the next lower seq; done() once the lowest was passed.
        void next();
        std::size_t position() const { return m_pos; }

    private:
        const PostingList *m_list;
        std::size_t m_pos; // the end of the current seq's gap in the bytes
        std::uint32_t m_value;
    };
    Reverse newest_first() const { return Reverse(*this); }

private:
    void put_gap(std::uint32_t gap);
    // The gap that ends before `end`, and where it begins.
    std::uint32_t gap_before(std::size_t end, std::size_t &begin) const;

    std::vector<std::uint8_t> m_bytes;
    std::uint32_t m_last = 0;
    std::uint32_t m_count = 0;
};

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
    const PostingList *candidates(std::string_view query) const;

    // The visit with that seq, or nullptr when none has it any more.
    static const Visit *find(const std::vector<Visit> &visits, std::uint32_t seq);

    std::size_t postings() const { return m_postings; }

private:
    void add_text(std::uint32_t seq, std::string_view key);
    void add_visit(const Visit &visit);

    std::unordered_map<std::uint32_t, PostingList> m_lists;
    std::uint32_t m_next = 0;
    std::size_t m_postings = 0;
    std::size_t m_stale = 0; // an estimate, in postings
};

} // namespace velok::history
