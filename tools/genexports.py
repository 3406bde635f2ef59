#!/usr/bin/env python3
"""Generates the loader's PE export directory (GNU assembler) and the SDK's .def file from the one
export list. The name table is sorted bytewise so that a binary search over it works."""
import sys


def read_list(path):
    names, data = [], set()
    for line in open(path, encoding="ascii"):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        parts = line.split()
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


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: genexports.py LIST IMAGE_BASE OUT.S OUT.def")
    names, data = read_list(sys.argv[1])
    dll = "Haldrune.lmd"
    with open(sys.argv[3], "w", encoding="ascii") as f:
        write_asm(names, dll, sys.argv[2], f)
    with open(sys.argv[4], "w", encoding="ascii") as f:
        write_def(names, data, dll, f)


main()
