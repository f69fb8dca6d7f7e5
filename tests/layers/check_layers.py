#!/usr/bin/python3
"""The back end's layer rule as a check: a module includes only itself and
the modules it declares (transitively) in its `km_module(<name> DEPS ...)`.

Every module gets `src/` as its include root, so the compiler alone would let
a domain module include the command layer; this check is what stops it.

    check_layers.py <src-folder>      exit 0 when every include keeps the rule
"""

import os
import re
import sys

RULE = "layer rule: a module includes only the modules its km_module(... DEPS ...) declares"

MODULE_CALL = re.compile(r"km_module\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")


def read_modules(src):
    """Returns {module name: (folder relative to src, set of direct deps)}.

    A module's folder is the folder of the CMakeLists.txt declaring it; deps
    are the `km_<name>` targets among its DEPS (system packages are ignored).
    """
    modules = {}
    for folder, _dirs, files in os.walk(src):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for name, rest in MODULE_CALL.findall(text):
            words = rest.split()
            deps = set()
            if "DEPS" in words:
                deps = {w[3:] for w in words[words.index("DEPS") + 1:] if w.startswith("km_")}
            rel = os.path.relpath(folder, src).replace(os.sep, "/")
            modules[name] = (rel, deps)
    return modules


def closure(modules):
    """Returns {module: every module it may include, itself included}."""
    allowed = {}

    def visit(name, trail):
        if name in allowed:
            return allowed[name]
        if name in trail:
            raise LayerError(f"{RULE}: the declared dependencies form a cycle: "
                             + " -> ".join(trail[trail.index(name):] + [name]))
        reach = {name}
        for dep in modules.get(name, ("", set()))[1]:
            if dep in modules:
                reach |= visit(dep, trail + [name])
        allowed[name] = reach
        return reach

    for name in sorted(modules):
        visit(name, [])
    return allowed


class LayerError(Exception):
    pass


def owner(path, folders):
    """Returns the module whose folder is the longest prefix of `path`
    (a path relative to src with forward slashes), or None."""
    best = None
    for folder, name in folders.items():
        if folder == ".":
            continue
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, name)
    return best[1] if best else None


def check(src):
    """Returns the list of violations, one line each."""
    modules = read_modules(src)
    allowed = closure(modules)
    folders = {rel: name for name, (rel, _deps) in modules.items()}
    problems = []
    for folder, _dirs, files in os.walk(src):
        for file in sorted(files):
            if not file.endswith(SOURCE_SUFFIXES):
                continue
            full = os.path.join(folder, file)
            rel = os.path.relpath(full, src).replace(os.sep, "/")
            me = owner(rel, folders)
            if me is None:
                continue  # the program's own main links every module
            with open(full, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                target = owner(match.group(1), folders)
                if target is None or target in allowed[me]:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                declared = ", ".join(sorted(allowed[me] - {me})) or "nothing"
                problems.append(
                    f"src/{rel}:{line}: includes \"{match.group(1)}\" of module `{target}`, "
                    f"but module `{me}` may include only: {declared} ({RULE})")
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        problems = check(argv[1])
    except LayerError as e:
        print(e, file=sys.stderr)
        return 1
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) break the layer rule", file=sys.stderr)
        return 1
    print("every include keeps the layer rule")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
