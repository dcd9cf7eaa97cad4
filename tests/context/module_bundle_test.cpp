/*
 * Checks the two build tools that join a page's script modules into one module and its style
 * sheets into one sheet. Both take a function that reads a file by name, so the tests feed them
 * temporary folders, the real source folder or a map in memory. The joined scripts are judged by
 * running them in node next to the separate modules and comparing the output; these tests are
 * skipped where node is not installed. For input that cannot be joined, the tests expect an error
 * text and an empty result.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>
#include <map>

#include "../../tools/module_bundle.h"
#include "../../tools/style_join.h"
#include "support/temp_folder.h"

using velok::tools::bundle_modules;

namespace {

// Runs node on a module file; its standard output, or the error it ended with.
std::string run_node(const QString &node, const QStringList &args)
{
    QProcess p;
    p.start(node, args);
    // Also false when node could not be started. Failures come back as ordinary text, so the
    // caller's comparison fails and prints the reason.
    if (!p.waitForFinished(60000))
        return "node did not finish";
    const QByteArray out = p.readAllStandardOutput();
    if (p.exitCode() != 0)
        return "node failed: " + p.readAllStandardError().toStdString();
    return out.toStdString();
}

// The returned function refers to the folder without copying it and must not outlive it. A file
// that cannot be opened gives nullopt, which the bundler reports as a missing module.
auto reader(const velok::test::TempFolder &dir)
{
    return [&dir](const std::string &path) -> std::optional<std::string> {
        QFile f(dir.file(QString::fromStdString(path)));
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll().toStdString();
    };
}

} // namespace

// The joined module does what the modules did when the engine loaded them one by one: the same
// values through every form of import and export, each module run once and in the same order.
TEST(ModuleBundle, RunsLikeTheModulesItJoins)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        GTEST_SKIP() << "node is not installed";
    velok::test::TempFolder dir;
    // Makes node treat the .js files in this folder as modules, the later bundle.js included.
    dir.write("package.json", R"({ "type": "module" })");
    // Each module calls note() as it runs, so seen records both the order and any module run
    // twice.
    dir.write(
        "log.js", "export const seen = [];\nexport function note(name) { seen.push(name); }\n");
    // The counter is shared state: if this module existed twice in the bundle, the numbers from
    // next() would start again.
    dir.write("lib/shared.js", R"(import { note } from "../log.js";
note("shared");
let count = 0;
export function next() { return ++count; }
export class Box { constructor(v) { this.v = v; } }
)");
    // Calls later() above its declaration, which works only while function hoisting survives the
    // joining, and exports hidden under another name.
    dir.write("lib/util.js", R"(import { note } from "../log.js";
import { next } from "./shared.js";
note("util");
const hidden = "util-value";
const early = later();
function later() { return "hoisted"; }
export { hidden as value, early };
export async function slow() { return next(); }
export const util = 1;
)");
    // Its own util must win over the util that "export *" would bring in from util.js, as the
    // language demands.
    dir.write("lib/more.js", R"(import { note } from "../log.js";
note("more");
export const util = "more's own";
export * from "./util.js";
export { Box as Crate, next } from "./shared.js";
)");
    // Covers an import over several lines, one without a semicolon, await at top level and a
    // dynamic import. slow() takes the counter to 1, which becomes answer, and the later next()
    // gives 2. The dynamic import sees util.js itself, so its util is 1 and not the text from
    // more.js.
    dir.write("app.js", R"(import { note, seen } from "./log.js";
import {
  util,
  value as v,
  early,
  Crate,
  slow,
} from "./lib/more.js";
import { next } from './lib/shared.js'
note("app");
export const answer = await slow();
const later = await import("./lib/util.js");
console.log(JSON.stringify({ seen, util, v, early, crate: new Crate(2).v, answer, second: next(),
  dynamic: later.util }));
)");
    const auto bundle = bundle_modules("app.js", reader(dir));
    ASSERT_EQ(bundle.error, "");
    // app.js, log.js, more.js, util.js and shared.js, each counted once although log.js is
    // imported by four of them.
    EXPECT_EQ(bundle.modules, 5);
    dir.write("bundle.js", QByteArray::fromStdString(bundle.text));

    const std::string modules = run_node(node, { dir.file("app.js") });
    const std::string joined = run_node(node, { dir.file("bundle.js") });
    // The separate modules are held to a fixed text first, so a failure here points at the sample
    // modules or node, and one in the next check at the bundler.
    EXPECT_EQ(modules,
        R"({"seen":["shared","util","more","app"],"util":"more's own","v":"util-value",)"
        R"("early":"hoisted","crate":2,"answer":1,"second":2,"dynamic":1})"
        "\n");
    EXPECT_EQ(joined, modules);
}

// What it cannot join faithfully it refuses, naming the file and line.
TEST(ModuleBundle, RefusesWhatItCannotJoin)
{
    struct Case
    {
        const char *name;
        QByteArray dep; // the text of dep.js, which app.js imports
        std::string error;
    };
    // Each error is searched for as a part of the message, so most rows give only its beginning.
    const Case cases[] = {
        { "default export", "export default 1;\n", "dep.js:1: a form of import or export" },
        { "namespace import", "import * as all from \"./other.js\";\n", "dep.js:1: a form" },
        { "side-effect import", "import \"./other.js\";\n", "dep.js:1: a form" },
        { "reassignable export", "export let n = 1;\n", "dep.js:1: a form" },
        { "cycle", "import { a } from \"./app.js\";\nexport const b = 1;\n",
            "dep.js and app.js import each other" },
        { "missing module", "import { x } from \"./nowhere.js\";\n", "no module nowhere.js" },
        { "bare specifier", "import { x } from \"lib\";\n", "is no relative path" },
        { "path above the folder", "import { x } from \"../../x.js\";\n", "is no relative path" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        velok::test::TempFolder dir;
        // Only the cycle case exports b from dep.js. The others must be refused for what dep.js
        // itself says, not for the missing name.
        dir.write("app.js", "import { b } from \"./dep.js\";\nexport const a = b;\n");
        dir.write("dep.js", c.dep);
        // Exists so that the namespace and side-effect imports are refused for their form and not
        // for a missing file.
        dir.write("other.js", "export const o = 1;\n");
        const auto bundle = bundle_modules("app.js", reader(dir));
        EXPECT_NE(bundle.error.find(c.error), std::string::npos) << bundle.error;
        EXPECT_TRUE(bundle.text.empty());
    }
}

// The main window's page joins without a refusal, into a module the engine can read.
TEST(ModuleBundle, JoinsTheMainWindowPage)
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        GTEST_SKIP() << "node is not installed";
    const QString src = qEnvironmentVariable("VELOK_SOURCE_DIR") + QStringLiteral("/src");
    const auto bundle = bundle_modules("main-window.js", [&src](const std::string &path) {
        QFile f(src + QLatin1Char('/') + QString::fromStdString(path));
        return f.open(QIODevice::ReadOnly) ? std::optional(f.readAll().toStdString())
                                           : std::nullopt;
    });
    ASSERT_EQ(bundle.error, "");
    EXPECT_GT(bundle.modules, 1);
    velok::test::TempFolder dir;
    // This folder has no package.json, so the .mjs ending is what makes node read the text as a
    // module.
    dir.write("app.mjs", QByteArray::fromStdString(bundle.text));
    // With --check node only parses the file and does not run it, which would need a browser page.
    // It prints nothing on success, hence the empty text.
    EXPECT_EQ(run_node(node, { QStringLiteral("--check"), dir.file("app.mjs") }), "");
}

// The page's run of style sheets becomes one link to their text in the same order; what cannot
// be joined in place is refused.
TEST(StyleJoin, JoinsThePageRunOfSheetsInOrder)
{
    // a.css has no line break at its end and b.css has one; the joined text below shows that a
    // break is added only where it is missing.
    const std::map<std::string, std::string> sheets
        = { { "a.css", "a{}" }, { "b.css", "b{}\n" }, { "imp.css", "@import url(a.css);\n" } };
    auto read = [&sheets](const std::string &name) -> std::optional<std::string> {
        auto it = sheets.find(name);
        return it == sheets.end() ? std::nullopt : std::optional(it->second);
    };
    const auto joined = velok::tools::join_style_sheets(
        "<head>\n<link rel=\"stylesheet\" href=\"a.css\">\n<link rel=\"stylesheet\" "
        "href=\"b.css\">\n</head>\n<body></body>",
        "page.styles.css", read);
    // Stops here on a refusal, because the html and css would then be empty and the checks below
    // would only hide the reason.
    ASSERT_EQ(joined.error, "");
    EXPECT_EQ(joined.sheets, 2);
    EXPECT_EQ(joined.html,
        "<head>\n<link rel=\"stylesheet\" href=\"page.styles.css\">\n</head>\n<body></body>");
    EXPECT_EQ(joined.css, "/* a.css */\na{}\n/* b.css */\nb{}\n");

    struct Case
    {
        const char *name;
        std::string html;
        std::string error;
    };
    // A style element between two links takes part in the cascade, so pulling the links together
    // would change which rules win. An @import counts only ahead of a sheet's other rules and
    // would be ignored in the middle of a joined one; it is refused even when its sheet is the
    // only one.
    const Case refused[] = {
        { "two runs",
            "<link rel=\"stylesheet\" href=\"a.css\">\n<style></style>\n"
            "<link rel=\"stylesheet\" href=\"b.css\">\n",
            "not linked in one run" },
        { "missing sheet", "<link rel=\"stylesheet\" href=\"c.css\">\n", "no style sheet c.css" },
        { "@import", "<link rel=\"stylesheet\" href=\"imp.css\">\n", "imp.css has an @import" },
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        const auto r = velok::tools::join_style_sheets(c.html, "page.styles.css", read);
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_TRUE(r.html.empty());
    }
}
