#!/usr/bin/env python3
"""Checks the layer order of app/ on what the compiler and the linker are given.

Includes: every C++ file under app/ (and the build's generated sources of app/) is run through
the preprocessor with the flags of its folder's compile commands, so a relative path, an angle
include, a macro include or a file of any extension counts as the compiler would read it.
Links: the CMake file API's code model gives every target's folder and the targets it depends on.

Usage: layer_check.py SOURCE_DIR BUILD_DIR (a configured build tree; nothing needs to be built).
"""
import concurrent.futures
import functools
import json
import os
import re
import shlex
import subprocess
import sys

# Lowest first: a folder may read itself and the folders before it.
ORDER = ["core", "net", "os", "context", "host", "kernel", "address", "settings", "history",
         "tabs", "agent", "infra", "services", "messenger", "speech", "studio", "shell"]
# Programs of their own, outside the order, with what each may read.
SEPARATE = {"voice": {"core"}}

RANK = {name: i for i, name in enumerate(ORDER)}
CXX_FILE = re.compile(r"\.(c|cc|cpp|cxx|c\+\+|h|hh|hpp|hxx|h\+\+|inc|ipp|tcc)$")
QUERY = ".cmake/api/v1/query/codemodel-v2"


def allowed(src, dst):
    if src == dst:
        return True
    if src in SEPARATE:
        return dst in SEPARATE[src]
    return src in RANK and dst in RANK and RANK[dst] < RANK[src]


class Tree:
    def __init__(self, source, build):
        self.source = os.path.realpath(source)
        self.build = os.path.realpath(build)
        self.app = os.path.join(self.source, "app")
        self.build_app = os.path.join(self.build, "app")

    @functools.lru_cache(maxsize=None)
    def folder(self, path):
        """The app/ folder of a file (a real path), or None outside app/ (or at its top)."""
        for base in (self.build_app, self.app):
            if path.startswith(base + os.sep):
                parts = os.path.relpath(path, base).split(os.sep)
                return parts[0] if len(parts) > 1 else None
        return None

    def shown(self, path):
        path = os.path.realpath(path)
        return os.path.relpath(path, self.source) if path.startswith(self.source + os.sep) else path


@functools.lru_cache(maxsize=None)
def real_path(path):
    return os.path.realpath(path)


def compile_flags(command, file):
    """The preprocessor's flags of one compile command, without its input, output and PCH."""
    args = shlex.split(command)
    out = [args[0]]
    skip = False
    for i, arg in enumerate(args[1:], 1):
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD", "-Winvalid-pch") or arg.startswith("-Werror"):
            continue
        if not arg.startswith("-") and real_path(arg) == file:
            continue
        out.append(arg)
    return out


def read_deps(job):
    """Every file the preprocessor opens for one file: (file, set of paths, error)."""
    file, flags, cwd = job
    cmd = flags + ["-x", "c++", "-M", "-MG", "-w", file]
    run = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if run.returncode != 0:
        return file, None, run.stderr.strip() or f"exit status {run.returncode}"
    text = run.stdout.replace("\\\n", " ")
    text = text.split(":", 1)[1] if ":" in text else ""
    deps = set()
    for dep in re.split(r"(?<!\\)\s+", text):
        if dep:
            deps.add(real_path(os.path.join(cwd, dep.replace("\\ ", " "))))
    deps.discard(file)
    return file, deps, None


def stamp(path):
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


class DepsCache:
    """What the preprocessor read last time, kept while neither the file, its flags nor any
    file it read (or looked for) has changed: a second run reads only stat times."""

    def __init__(self, path):
        self.path = path
        try:
            with open(path) as f:
                saved = json.load(f)
            self.entries, old = saved["files"], saved["stamps"]
        except (OSError, ValueError, KeyError):
            self.entries, old = {}, {}
        self.stamps = {p: stamp(p) for p in old}
        self.changed = {p for p, t in old.items() if self.stamps[p] != t}
        self.fresh = {}

    def get(self, job):
        file, flags, cwd = job
        entry = self.entries.get(file)
        if not entry or entry["flags"] != flags or entry["cwd"] != cwd:
            return None
        paths = entry["deps"] + [file]
        if any(p not in self.stamps or p in self.changed for p in paths):
            return None
        self.fresh[file] = entry
        return set(entry["deps"])

    def put(self, job, deps):
        file, flags, cwd = job
        for p in deps | {file}:
            self.stamps[p] = stamp(p)
            self.changed.discard(p)
        self.fresh[file] = {"flags": flags, "cwd": cwd, "deps": sorted(deps)}

    def save(self):
        used = {p for entry in self.fresh.values() for p in entry["deps"]} | set(self.fresh)
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"stamps": {p: self.stamps[p] for p in used}, "files": self.fresh}, f)
        os.replace(tmp, self.path)


UNITY_UNIT = re.compile(r"^unity_\d+_(c|cxx)\.(c|cxx)$")
UNITY_INCLUDE = re.compile(r'^#include "([^"]+)"$', re.M)


def compiled_sources(file):
    """The sources one compile command compiles: a unity unit's own sources (each is checked as
    a file of its own, so an include is laid to the source that has it), else the file itself."""
    if os.path.basename(os.path.dirname(file)) != "Unity" or not UNITY_UNIT.match(os.path.basename(file)):
        return [file]
    try:
        with open(file) as f:
            text = f.read()
    except OSError as error:
        sys.exit(f"layers: cannot read the unity unit {file}: {error}: build or configure again")
    base = os.path.dirname(file)
    return [real_path(os.path.join(base, path)) for path in UNITY_INCLUDE.findall(text)]


def include_jobs(tree):
    db_path = os.path.join(tree.build, "compile_commands.json")
    if not os.path.exists(db_path):
        sys.exit(f"layers: {db_path} is missing: configure the build first")
    with open(db_path) as f:
        db = json.load(f)
    jobs = {}
    by_folder = {}
    for entry in db:
        unit = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        command = entry.get("command") or shlex.join(entry["arguments"])
        for file in compiled_sources(unit):
            folder = tree.folder(file)
            # Sources the build generates (moc, resources) include only what app/ files include.
            if folder is None or not file.startswith(tree.app + os.sep):
                continue
            if not os.path.exists(file):
                sys.exit(f"layers: {tree.shown(file)} is named by {db_path} but is gone from the"
                         " tree: the build folder is older than the sources, build it again")
            flags = compile_flags(command, unit)
            jobs[file] = (file, flags, entry["directory"])
            by_folder.setdefault(folder, (flags, entry["directory"]))
    # Files no compile command names (headers, or a source the build leaves out) take the
    # flags of their folder's sources, or of any source where the folder has none.
    fallback = next(iter(by_folder.values()), None)
    for root, _, names in os.walk(tree.app):
        for name in sorted(names):
            file = os.path.realpath(os.path.join(root, name))
            if file in jobs or not CXX_FILE.search(name) or tree.folder(file) is None:
                continue
            flags, cwd = by_folder.get(tree.folder(file), fallback) or (None, None)
            if flags is None:
                sys.exit("layers: the compile commands name no source under app/")
            jobs[file] = (file, flags, cwd)
    return list(jobs.values())


def check_includes(tree, jobs_count):
    problems = []
    deps_of = {}
    cache = DepsCache(os.path.join(tree.build, "layer_check_deps.json"))
    todo = []
    for job in include_jobs(tree):
        deps = cache.get(job)
        if deps is None:
            todo.append(job)
        else:
            deps_of[job[0]] = deps
    jobs = {job[0]: job for job in todo}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs_count) as pool:
        for file, deps, error in pool.map(read_deps, todo):
            if deps is None:
                problems.append(f"{tree.shown(file)}: the preprocessor failed: {error}")
                continue
            deps_of[file] = deps
            cache.put(jobs[file], deps)
    cache.save()
    for file in sorted(deps_of):
        src = tree.folder(file)
        if src not in RANK and src not in SEPARATE:
            problems.append(f"{tree.shown(file)}: folder '{src}' is not in the layer order "
                            "(tools/layer_check.py)")
            continue
        for dep in sorted(deps_of[file]):
            dst = tree.folder(dep)
            if dst is None or allowed(src, dst):
                continue
            # Name only the file that reads it first hand, not every file that includes that one.
            if any(dep in deps_of.get(via, ()) for via in deps_of[file] if via != dep):
                continue
            problems.append(f"{tree.shown(file)}: '{src}' may not include '{dst}': "
                            f"{tree.shown(dep)}")
    return problems, len(deps_of)


def code_model(tree):
    """The targets of the last configure: {id: target json} from the CMake file API."""
    reply = os.path.join(tree.build, ".cmake/api/v1/reply")
    query = os.path.join(tree.build, QUERY)
    if not os.path.exists(query) or not os.path.isdir(reply):
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, "a").close()
        subprocess.run(["cmake", tree.build], check=True, stdout=subprocess.DEVNULL)
    indexes = sorted(n for n in os.listdir(reply) if n.startswith("index-"))
    with open(os.path.join(reply, indexes[-1])) as f:
        index = json.load(f)
    model_file = next(o["jsonFile"] for o in index["objects"] if o["kind"] == "codemodel")
    with open(os.path.join(reply, model_file)) as f:
        model = json.load(f)
    targets = {}
    for ref in model["configurations"][0]["targets"]:
        with open(os.path.join(reply, ref["jsonFile"])) as f:
            targets[ref["id"]] = json.load(f)
    return targets


def check_links(tree):
    problems = []
    targets = code_model(tree)

    def folder_of(target):
        return tree.folder(real_path(os.path.join(tree.source, target["paths"]["source"], "x")))

    for target in sorted(targets.values(), key=lambda t: t["name"]):
        src = folder_of(target)
        if src is None:
            continue
        if src not in RANK and src not in SEPARATE:
            problems.append(f"target {target['name']}: folder '{src}' is not in the layer order "
                            "(tools/layer_check.py)")
            continue
        for dep in target.get("dependencies", []):
            other = targets.get(dep["id"])
            dst = folder_of(other) if other else None
            if dst is not None and not allowed(src, dst):
                problems.append(f"target {target['name']} ({src}) may not link "
                                f"{other['name']} ({dst})")
    return problems, len(targets)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: layer_check.py SOURCE_DIR BUILD_DIR")
    tree = Tree(sys.argv[1], sys.argv[2])
    jobs_count = int(os.environ.get("VELOK_JOBS") or os.cpu_count() or 2)
    include_problems, files = check_includes(tree, jobs_count)
    link_problems, targets = check_links(tree)
    for line in include_problems + link_problems:
        print(line)
    if include_problems or link_problems:
        return 1
    print(f"layers: {files} files and {targets} targets follow {' '.join(ORDER)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
