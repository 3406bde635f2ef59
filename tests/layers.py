#!/usr/bin/env python3
"""Holds the #include lines of loader/, menu/ and modules/ to the layer table below.

Inside loader/ an include may point to the file's own folder or down the table, never up or
sideways to a folder the row does not name. A folder's *_internal.h is for that folder alone.
The loader's folders reach the SDK's declarations only through the family headers of their own
row (sdk/haldrune/<family>.h). Modules and the boot menu see only the SDK: "haldrune.h", a header
of sdk/, or a header of their own tree.

Prints every offending line as FILE:LINE: message and exits 1 when there is one.
"""
import os
import re
import sys

# Folder of loader/ -> the folders of loader/ it may include (besides itself). Top to bottom:
# boot -> services (modules, users, config, time, log, archive, monitor) -> storage -> console -> memory -> platform -> base.
BELOW_STORAGE = ["console", "memory", "platform", "base"]
ALLOWED = {
    "base": [],
    "platform": ["base"],
    "memory": ["platform", "base"],
    "console": ["memory", "platform", "base"],
    "storage": BELOW_STORAGE,
    "config": ["storage"] + BELOW_STORAGE,
    "time": ["config", "storage"] + BELOW_STORAGE,
    "log": ["time", "config", "storage"] + BELOW_STORAGE,
    "modules": ["storage"] + BELOW_STORAGE,
    "users": ["log", "time", "config", "storage"] + BELOW_STORAGE,
    "archive": ["storage"] + BELOW_STORAGE,
    "monitor": ["storage"] + BELOW_STORAGE,
    "boot": ["modules", "users", "config", "time", "log", "archive", "monitor", "storage"] + BELOW_STORAGE,
}
# SDK family header -> the loader folder whose exports it declares.
SDK_FAMILY_OWNER = {
    "base": "base",
    "platform": "platform",
    "memory": "memory",
    "console": "console",
    "storage": "storage",
    "config": "config",
    "timezone": "time",
    "log": "log",
    "modules": "modules",
    "users": "users",
    "monitor": "monitor",
    "boot": "boot",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_EXT = (".h", ".hpp", ".c", ".cc", ".cpp", ".S", ".inc")


def loader_folder(rel):
    """The top folder of a path below loader/ ('platform' for loader/platform/sim/x.cpp)."""
    parts = rel.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "loader" else None


def check_loader(rel, line, target, problems):
    here = loader_folder(rel)
    if target.startswith("sdk/"):
        m = re.fullmatch(r"sdk/haldrune/([a-z_]+)\.h", target)
        if not m:
            problems.append(f"{rel}:{line}: the loader includes the SDK only through sdk/haldrune/<family>.h, not {target}")
            return
        owner = SDK_FAMILY_OWNER.get(m.group(1))
        if owner is None:
            problems.append(f"{rel}:{line}: {target} is no SDK family of the table")
        elif owner != here and owner not in ALLOWED.get(here, []):
            problems.append(f"{rel}:{line}: {here}/ includes the declarations of {owner}/ ({target}), which is not below it")
        return
    if not target.startswith("loader/"):
        return
    there = loader_folder(target)
    if there is None:
        problems.append(f"{rel}:{line}: {target} is outside every layer folder")
        return
    if here not in ALLOWED:
        problems.append(f"{rel}:{line}: loader/{here}/ has no row in the layer table")
        return
    if there != here and there not in ALLOWED[here]:
        problems.append(f"{rel}:{line}: {here}/ includes {target}: {there}/ is not below {here}/")
    if target.endswith("_internal.h") and os.path.dirname(target) != os.path.dirname(rel):
        problems.append(f"{rel}:{line}: {target} is internal to {os.path.dirname(target)}/")


def check_module(rel, line, target, problems):
    if target.startswith("loader/") or "/loader/" in target or target.startswith("../loader"):
        problems.append(f"{rel}:{line}: modules see only the SDK, not {target}")
        return
    top = rel.split("/")[0]
    if target == "haldrune.h" or target.startswith("sdk/"):
        return
    resolved = os.path.normpath(os.path.join(os.path.dirname(rel), target))
    if not resolved.startswith(top + "/"):
        problems.append(f"{rel}:{line}: {target} is outside {top}/ and the SDK")


def scan(root, top_dirs):
    problems = []
    for top in top_dirs:
        base = os.path.join(root, top)
        for folder, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(SOURCE_EXT):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, text in enumerate(f, 1):
                        m = INCLUDE.match(text)
                        if not m:
                            continue
                        if top == "loader":
                            check_loader(rel, number, m.group(1), problems)
                        else:
                            check_module(rel, number, m.group(1), problems)
    return problems


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        print("\nusage: layers.py [SOURCE_ROOT]")
        return 0
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if not os.path.isdir(os.path.join(root, "loader")):
        print(f"layers.py: {root} has no loader/ folder", file=sys.stderr)
        return 2
    problems = scan(root, [d for d in ("loader", "menu", "modules") if os.path.isdir(os.path.join(root, d))])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layers", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
