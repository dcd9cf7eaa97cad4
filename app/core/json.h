#pragma once

#include <nlohmann/json.hpp>

namespace velok {

// Member order is kept wherever a file or body is written.
using json = nlohmann::ordered_json;

namespace core {

// What a process that shares a file with others writes: the file as it is now (`theirs`) with
// this process's own changes on top, member by member. A change is where `mine` differs from
// `base`, the file as this process last read or wrote it: a member added or altered takes
// `mine`'s value (objects on both sides are merged the same way, deeper down), and a member
// `mine` no longer has is removed. What another process changed meanwhile stays.
template <class Json> Json merge_changes(Json theirs, const Json &base, const Json &mine)
{
    if (!mine.is_object() || !base.is_object() || !theirs.is_object())
        return mine;
    for (auto it = base.begin(); it != base.end(); ++it) {
        if (!mine.contains(it.key()))
            theirs.erase(it.key());
    }
    for (auto it = mine.begin(); it != mine.end(); ++it) {
        const auto was = base.find(it.key());
        if (was != base.end() && *was == it.value())
            continue;
        const auto now = theirs.find(it.key());
        if (was != base.end() && now != theirs.end() && was->is_object() && it.value().is_object())
            *now = merge_changes(*now, *was, it.value());
        else
            theirs[it.key()] = it.value();
    }
    return theirs;
}

} // namespace core

} // namespace velok
