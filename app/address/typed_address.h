#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace velok::address {

// An address as typed into the address bar or handed to a tab command (UTF-8), with white space
// trimmed at both ends once, here: the address rules and the URL reading below take it as it is.
class TypedAddress
{
public:
    explicit TypedAddress(std::string_view typed)
        : m_text(core::trim_white_space(typed))
    { }

    std::string_view text() const { return m_text; }
    bool empty() const { return m_text.empty(); }

private:
    std::string m_text;
};

} // namespace velok::address
