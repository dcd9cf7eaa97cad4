/*
 * Builds one JavaScript text out of a tree of modules by matching their import and export lines
 * with regular expressions. bundle_modules walks the requirements depth first from the entry; for
 * each file read_module separates the body from its bindings and resolve turns the names it finds
 * into paths. A module is placed once those it requires are placed, and prologue then writes its
 * bindings as JavaScript ahead of its body. The generated names __vk_d0, __vk_d1 and so on are
 * positions in that module's own deps, so both functions depend on that order. The first failure
 * stops the walk and leaves an error without text.
 */
#include "module_bundle.h"

#include <map>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

namespace velok::tools {

namespace {

struct Binding
{
    std::string imported; // the name in the module that exports it
    std::string local; // the name it goes by here
};

// One module, its statements of the module system taken out.
struct Module
{
    std::vector<std::string> deps; // in the order of the statements that name them
    std::vector<std::pair<int, std::vector<Binding>>> imports; // dep index, names
    std::vector<std::pair<std::string, std::string>> exports; // exported name, expression
    std::vector<int> star_exports; // dep index
    std::string body;
};

// Splits what stands between the braces at its commas: "a, b as c" gives {a, a} and {b, c}. An
// empty result is no sign of failure, since "{}" is a valid list, so callers must test `error`,
// which is left untouched on success.
std::vector<Binding> parse_bindings(const std::string &list, std::string &error)
{
    static const std::regex one(R"(^\s*([A-Za-z_$][\w$]*)(?:\s+as\s+([A-Za-z_$][\w$]*))?\s*$)");
    std::vector<Binding> out;
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part.find_first_not_of(" \t\r\n") == std::string::npos)
            continue; // a trailing comma
        std::smatch m;
        if (!std::regex_match(part, m, one)) {
            error = "cannot read the binding \"" + part + "\"";
            return {};
        }
        out.push_back({ m[1], m[2].matched ? std::string(m[2]) : std::string(m[1]) });
    }
    return out;
}

// The path of `name` seen from the module at `from`, or nothing when it leaves the folder or
// is no relative path.
std::optional<std::string> resolve(const std::string &from, const std::string &name)
{
    // A bare name such as "lib" or one starting with "/" stops here.
    if (name.rfind("./", 0) != 0 && name.rfind("../", 0) != 0)
        return std::nullopt;
    // Works on the segments alone, without touching the disk: from "js/a/b.js", "../c.js" starts
    // with js and a, drops a, and gives "js/c.js". One more ".." would still fit; a third finds no
    // segment left and yields nothing.
    std::vector<std::string> parts;
    std::stringstream dir(from);
    for (std::string seg; std::getline(dir, seg, '/');)
        parts.push_back(seg);
    if (!parts.empty())
        parts.pop_back(); // the file's own name
    std::stringstream rel(name);
    for (std::string seg; std::getline(rel, seg, '/');) {
        if (seg == "." || seg.empty())
            continue;
        if (seg == "..") {
            if (parts.empty())
                return std::nullopt;
            parts.pop_back();
        } else {
            parts.push_back(seg);
        }
    }
    std::string out;
    for (const std::string &p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

// The character after the word decides. "import(" and "import.meta" do not count, so dynamic
// imports stay in the body, and neither does "important". An indented line does not count either,
// because the word must stand in column one.
bool starts_statement(const std::string &line, const char *word)
{
    const std::string w(word);
    if (line.compare(0, w.size(), w) != 0)
        return false;
    return line.size() == w.size() || line[w.size()] == ' ' || line[w.size()] == '{'
        || line[w.size()] == '*' || line[w.size()] == '"' || line[w.size()] == '\'';
}

// Goes through the text line by line: ordinary lines are copied to the body, the others are
// recorded in the lists of the module. A statement that fits none of the patterns fails the whole
// module, with the path and the line number counted from 1.
std::optional<Module> read_module(
    const std::string &path, const std::string &text, bool entry, std::string &error)
{
    static const std::regex import_re(
        R"(^import\s*\{([^}]*)\}\s*from\s*["']([^"']+)["']\s*;?\s*$)");
    static const std::regex export_list_re(
        R"(^export\s*\{([^}]*)\}\s*(?:from\s*["']([^"']+)["'])?\s*;?\s*$)");
    static const std::regex export_star_re(R"(^export\s*\*\s*from\s*["']([^"']+)["']\s*;?\s*$)");
    static const std::regex export_decl_re(
        R"(^export\s+((?:async\s+)?function\s*\*?|class|const)\s+([A-Za-z_$][\w$]*))");

    Module mod;
    std::vector<std::string> lines;
    {
        std::stringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    auto fail = [&](size_t line, const std::string &why) {
        error = path + ":" + std::to_string(line + 1) + ": " + why;
        return std::nullopt;
    };
    // The index of the module `name` among this one's requirements, added on first sight.
    auto dep_index = [&](const std::string &name) -> std::optional<int> {
        auto target = resolve(path, name);
        if (!target)
            return std::nullopt;
        // Two statements naming the same file share one index, so the prologue requires it once.
        // The order of first sight is also the order in which the requirements run.
        for (size_t i = 0; i < mod.deps.size(); ++i)
            if (mod.deps[i] == *target)
                return int(i);
        mod.deps.push_back(*target);
        return int(mod.deps.size() - 1);
    };
    const auto outside = [](const std::string &name) {
        return "\"" + name + "\" is no relative path in the folder";
    };
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        const bool is_import = starts_statement(line, "import");
        const bool is_export = starts_statement(line, "export");
        if (!is_import && !is_export) {
            body += line + "\n";
            continue;
        }
        // This comes before the gathering of several lines, since the brace of a function or class
        // opens code and not a list. "export const a = 1" leaves "const a = 1" in the body and
        // records a as an export whose expression is a.
        if (is_export && !entry) {
            std::smatch m;
            if (std::regex_search(line, m, export_decl_re)) {
                mod.exports.push_back({ m[2], m[2] });
                body += line.substr(std::string("export").size() + 1) + "\n";
                continue;
            }
        }
        if (is_export && entry && line.find(" from ") == std::string::npos
            && line.find("from\"") == std::string::npos && line.find("from'") == std::string::npos
            && line.rfind("export {", 0) != 0 && line.rfind("export *", 0) != 0) {
            body += line + "\n"; // the entry keeps its own exports
            continue;
        }
        // A statement of the module system, perhaps over several lines.
        std::string stmt = line;
        size_t last = i;
        const bool braced = line.find('{') != std::string::npos;
        // Reads on only when the first line opens a brace, and stops at the first line with a
        // closing one or at the end of the text. The patterns accept line breaks inside the
        // braces.
        while (braced && stmt.find('}') == std::string::npos && last + 1 < lines.size())
            stmt += "\n" + lines[++last];
        std::smatch m;
        if (is_import && std::regex_match(stmt, m, import_re)) {
            std::string why;
            auto names = parse_bindings(m[1], why);
            if (!why.empty())
                return fail(i, why);
            auto dep = dep_index(m[2]);
            if (!dep)
                return fail(i, outside(m[2]));
            mod.imports.push_back({ *dep, std::move(names) });
        } else if (is_export && !entry && std::regex_match(stmt, m, export_list_re)) {
            std::string why;
            auto names = parse_bindings(m[1], why);
            if (!why.empty())
                return fail(i, why);
            if (m[2].matched) {
                auto dep = dep_index(m[2]);
                if (!dep)
                    return fail(i, outside(m[2]));
                // "export { a as b } from" the module at index 0 records b with the expression
                // "__vk_d0.a". No local name is made, as such a statement brings none into the
                // module's scope.
                for (const Binding &b : names)
                    mod.exports.push_back(
                        { b.local, "__vk_d" + std::to_string(*dep) + "." + b.imported });
            } else {
                for (const Binding &b : names)
                    mod.exports.push_back({ b.local, b.imported });
            }
        } else if (is_export && !entry && std::regex_match(stmt, m, export_star_re)) {
            auto dep = dep_index(m[1]);
            if (!dep)
                return fail(i, outside(m[1]));
            mod.star_exports.push_back(*dep);
        } else {
            return fail(i, "a form of import or export that is not joined: " + line);
        }
        // The statement's lines stay as empty lines.
        body += std::string(last - i + 1, '\n');
        // A statement on lines i = 0 to last = 2 has added three line ends, so later code keeps
        // its line position within the body. Setting i to last makes the loop go on after the
        // statement.
        i = last;
    }
    mod.body = std::move(body);
    return mod;
}

std::string quoted(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The module's requirements and bindings, run before its own code as the engine runs a
// module's imports before it.
std::string prologue(const Module &mod, bool entry)
{
    std::string out;
    // These constants come first because the bindings and exports below refer to them. A module
    // imported with an empty list is still required here, and so still runs.
    for (size_t i = 0; i < mod.deps.size(); ++i)
        out += "const __vk_d" + std::to_string(i) + " = __vk_req(" + quoted(mod.deps[i]) + ");\n";
    // { a, a } and { b, c } from index 0 become "const { a, b: c } = __vk_d0;". This copies the
    // values at that moment, so the required module must have finished by then.
    for (const auto &[dep, names] : mod.imports) {
        out += "const { ";
        for (size_t i = 0; i < names.size(); ++i) {
            out += (i ? ", " : "") + names[i].imported;
            if (names[i].local != names[i].imported)
                out += ": " + names[i].local;
        }
        out += " } = __vk_d" + std::to_string(dep) + ";\n";
    }
    // The entry's code is not wrapped in a function, so it has no `exports` object to fill.
    if (entry)
        return out;
    // Each export is a getter, so it can be defined ahead of the body: its expression is evaluated
    // when an importer reads it, after the body has set the constant or class it names.
    for (const auto &[name, expr] : mod.exports)
        out += "Object.defineProperty(exports, " + quoted(name)
            + ", { enumerable: true, get: () => " + expr + " });\n";
    // Has to follow the named exports, because __vk_star skips a name that is already there. That
    // lets a module's own export win over one of the same name from a star.
    for (int dep : mod.star_exports)
        out += "__vk_star(exports, __vk_d" + std::to_string(dep) + ");\n";
    return out;
}

} // namespace

Bundle bundle_modules(const std::string &entry,
    const std::function<std::optional<std::string>(const std::string &path)> &read)
{
    Bundle out;
    std::map<std::string, int> state; // 1 while its imports are read, 2 once placed
    std::vector<std::pair<std::string, Module>> order; // dependencies before their importers
    std::function<bool(const std::string &, const std::string &)> visit
        = [&](const std::string &path, const std::string &from) -> bool {
        // A module reached by two importers is placed once. An unseen path reads as 0 here, since
        // the map's operator[] creates it so.
        if (state[path] == 2)
            return true;
        // Still being read means that the walk came back to a module above it, which includes a
        // module importing itself.
        if (state[path] == 1) {
            out.error = from + " and " + path + " import each other";
            return false;
        }
        state[path] = 1;
        auto text = read(path);
        if (!text) {
            out.error = (from.empty() ? "" : from + ": ") + "no module " + path;
            return false;
        }
        auto mod = read_module(path, *text, path == entry, out.error);
        if (!mod)
            return false;
        for (const std::string &dep : mod->deps)
            if (!visit(dep, path))
                return false;
        // Marked and placed only after its requirements, so with a importing b and b importing c
        // the order is c, b, a.
        state[path] = 2;
        order.emplace_back(path, std::move(*mod));
        return true;
    };
    if (!visit(entry, {}))
        return out;

    // The count includes the entry. The helpers must open the text, as the definitions and the
    // entry's prologue use them at once.
    std::string text = "// Joined at build time from " + std::to_string(order.size())
        + " modules; each runs once, on its first import.\n"
          "const __vk_defs = new Map(), __vk_done = new Map();\n"
          "const __vk_req = (path) => {\n"
          "  let exports = __vk_done.get(path);\n"
          "  if (!exports) {\n"
          "    exports = {};\n"
          "    __vk_done.set(path, exports);\n"
          "    __vk_defs.get(path)(exports);\n"
          "  }\n"
          "  return exports;\n"
          "};\n"
          "const __vk_star = (exports, from) => {\n"
          "  for (const name of Object.keys(from))\n"
          "    if (name !== \"default\" && !(name in exports))\n"
          "      Object.defineProperty(exports, name, { enumerable: true, get: () => from[name] "
          "});\n"
          "};\n";
    for (const auto &[path, mod] : order) {
        if (path == entry)
            continue;
        // Defining a module does not run it; that waits for the first __vk_req with the same path.
        // The body ends in a line end, so a comment on its last line cannot swallow the closing
        // "});". Every function has its own scope, so the __vk_d names may repeat between modules.
        text += "__vk_defs.set(" + quoted(path) + ", (exports) => {\n// " + path + "\n"
            + prologue(mod, false) + mod.body + "});\n";
    }
    // The entry is visited first and therefore finishes last, which puts it at the back. Its code
    // goes after all definitions, since its prologue looks them up straight away.
    const Module &root = order.back().second;
    text += "// " + entry + "\n" + prologue(root, true) + root.body;
    out.text = std::move(text);
    out.modules = int(order.size());
    return out;
}

} // namespace velok::tools
