#pragma once

// Joins a page's graph of ES modules into one module, so that the page asks for one file where
// it asked for each module in turn.
//
// The entry module stays at the top level of the bundle (its exports, top-level await and
// dynamic imports unchanged); every module it reaches through static imports becomes a function
// run once, on its first import, in the order the engine would evaluate it. What the joiner
// understands, at the start of a line: `import { a, b as c } from "…"`, `export { a, b as c }`
// (with or without `from "…"`), `export * from "…"` and `export` before a function, class,
// `const` or `let`. An imported binding is read once its module has run, so the modules must not
// import each other in a cycle nor reassign an exported binding; anything else (a default
// export, `import * as`, a namespace object, a cycle) is refused with a message rather than
// joined wrongly.

#include <functional>
#include <optional>
#include <string>

namespace velok::tools {

struct Bundle
{
    std::string text; // the joined module, when `error` is empty
    std::string error;
    int modules = 0; // how many files went into it, the entry's included
};

// `read` gives a file's text by its path relative to the front-end folder ("js/a/b.js"), or
// nothing for a missing file.
Bundle bundle_modules(const std::string &entry,
    const std::function<std::optional<std::string>(const std::string &path)> &read);

} // namespace velok::tools
