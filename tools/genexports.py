#!/usr/bin/env python3
"""Generates the loader's PE export directory (GNU assembler) and the SDK's .def file from the one
export list. The name table is sorted bytewise so that a binary search over it works."""
import re
import sys


def read_list(path):
    names, data = [], set()
    for line in open(path, encoding="ascii"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", parts[0]):
            sys.exit(f"{path}: {parts[0]!r} is not a symbol name")
        names.append(parts[0])
        if len(parts) > 1 and parts[1] == "data":
            data.add(parts[0])
        elif len(parts) > 1:
            sys.exit(f"{path}: unknown attribute {parts[1]!r} for {parts[0]}")
    if len(set(names)) != len(names):
        sys.exit(f"{path}: duplicate export")
    return sorted(names, key=lambda n: n.encode("ascii")), data


def write_asm(names, dll_name, base_sym, out):
    n = len(names)
    lines = [
        "/* Generated from the export list; do not edit. */",
        '\t.section .rodata.exports,"a"',
        "\t.p2align 2",
        "\t.globl __export_dir",
        "\t.globl __export_dir_end",
        "__export_dir:",
        "\t.long 0, 0",                      # Characteristics, TimeDateStamp
        "\t.short 0, 0",                     # Major/MinorVersion
        f"\t.long .Ldllname - {base_sym}",
        "\t.long 1",                         # ordinal base
        f"\t.long {n}, {n}",
        f"\t.long .Lfuncs - {base_sym}",
        f"\t.long .Lnames - {base_sym}",
        f"\t.long .Lords - {base_sym}",
        ".Lfuncs:",
    ]
    lines += [f"\t.long {name} - {base_sym}" for name in names]
    lines.append(".Lnames:")
    lines += [f"\t.long .Lname{i} - {base_sym}" for i in range(n)]
    lines.append(".Lords:")
    lines += [f"\t.short {i}" for i in range(n)]
    lines.append(f'.Ldllname:\t.asciz "{dll_name}"')
    lines += [f'.Lname{i}:\t.asciz "{name}"' for i, name in enumerate(names)]
    lines += ["\t.p2align 2", "__export_dir_end:", '\t.section .note.GNU-stack,"",@progbits', ""]
    out.write("\n".join(lines))


def write_def(names, data, dll_name, out):
    out.write(f"LIBRARY \"{dll_name}\"\nEXPORTS\n")
    for name in names:
        out.write(f"    {name}{' DATA' if name in data else ''}\n")


USAGE = """usage: genexports.py LIST IMAGE_BASE OUT.S OUT.def

Writes the loader's export directory (OUT.S, GNU assembler) and the SDK's .def file (OUT.def) from
the export list LIST: one name a line, optionally followed by "data"; '#' starts a comment.
IMAGE_BASE is the address the image is linked at (decimal or 0x hexadecimal).
"""


def main(argv):
    if argv in (["-h"], ["--help"]):
        sys.stdout.write(USAGE)
        return 0
    if len(argv) != 4:
        sys.stderr.write(USAGE)
        return 2
    try:
        base = int(argv[1], 0)
    except ValueError:
        sys.exit(f"genexports.py: IMAGE_BASE {argv[1]!r} is not a number")
    if not 0 <= base <= 0xFFFFFFFF:
        sys.exit(f"genexports.py: IMAGE_BASE {argv[1]!r} does not fit in 32 bits")
    try:
        names, data = read_list(argv[0])
    except (OSError, UnicodeDecodeError) as e:
        sys.exit(f"genexports.py: cannot read {argv[0]}: {getattr(e, 'strerror', None) or e}")
    dll = "Haldrune.lmd"
    try:
        with open(argv[2], "w", encoding="ascii") as f:
            write_asm(names, dll, hex(base), f)
        with open(argv[3], "w", encoding="ascii") as f:
            write_def(names, data, dll, f)
    except OSError as e:
        sys.exit(f"genexports.py: cannot write {e.filename}: {e.strerror or e}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
