/*
 * Thin layer over the dynamic loader, in which the variant returning a Result takes its failure
 * text from the plain one.
 */
#include "core/shared_library.h"

#include <dlfcn.h>

namespace velok::core {

void *open_shared_library(const char *file, std::string *why)
{
    void *library = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library && why) {
        // Reading dlerror also clears it, so it is called once and the pointer kept for the null
        // test.
        const char *text = ::dlerror();
        *why = text ? text : "unknown error";
    }
    return library;
}

Result<void *> open_shared_library_at(const std::string &path)
{
    std::string why;
    if (void *library = open_shared_library(path.c_str(), &why))
        return library;
    return fail("cannot open " + path + ": " + why);
}

void *shared_library_symbol(void *library, const char *name)
{
    return ::dlsym(library, name);
}

} // namespace velok::core
