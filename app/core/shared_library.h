#pragma once

#include <string>

#include "core/result.h"

namespace velok::core {

// A system library opened when it is first needed rather than with the program: each library the
// program links lengthens the dynamic loader's work before `main`, on every start, whether or not
// the run ever calls it. Opened libraries stay loaded for the rest of the run.

// The library of this soname or path (RTLD_NOW | RTLD_LOCAL), or nullptr with the loader's
// reason in `why` (when given).
void *open_shared_library(const char *file, std::string *why = nullptr);

// The library at `path`, or the failure "cannot open PATH: the loader's reason".
Result<void *> open_shared_library_at(const std::string &path);

// The address of `name` in `library`, or nullptr.
void *shared_library_symbol(void *library, const char *name);

// Sets `slot` to the function `name` of `library`; false, leaving `slot` as it was, when the
// library has none of that name.
template <class F> bool bind_shared_symbol(void *library, F &slot, const char *name)
{
    void *symbol = shared_library_symbol(library, name);
    if (!symbol)
        return false;
    slot = reinterpret_cast<F>(symbol);
    return true;
}

} // namespace velok::core
