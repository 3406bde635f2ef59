#!/usr/bin/env python3
"""Checks the layout of a built boot sector and prints how many code bytes it uses.

checkboot.py mbr|vbr|master OBJECT BINARY: OBJECT is the assembled object (for the code_end symbol).
A master boot program is the 218 bytes that formatting puts in front of a hard disk's partition table."""
import subprocess
import sys


def code_end(obj):
    out = subprocess.run(["nm", obj], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "code_end":
            return int(parts[0], 16)
    raise SystemExit(f"{obj}: no code_end symbol")


def main():
    kind, obj, binary = sys.argv[1:4]
    data = open(binary, "rb").read()
    errors = []
    end = code_end(obj)
    if kind == "master":
        if len(data) != 218:
            errors.append(f"size is {len(data)}, not 218")
        if end > 218:
            errors.append(f"code ends at {end}, limit 218")
        if errors:
            sys.exit(f"{binary}: " + "; ".join(errors))
        print(f"{binary}: {end} code bytes of 218")
        return
    if len(data) != 512:
        errors.append(f"size is {len(data)}, not 512")
    elif data[510:] != b"\x55\xaa":
        errors.append("no 55 AA signature")
    if kind == "mbr":
        first, limit = 0, 440
        if any(data[440:510]):
            errors.append("disk signature or partition table area is not zero")
    else:
        first, limit = 62, 510
        if data[:3] != b"\xeb\x3c\x90":
            errors.append("does not start with EB 3C 90 (jump over the BPB)")
    if end > limit:
        errors.append(f"code ends at {end}, limit {limit}")
    if errors:
        sys.exit(f"{binary}: " + "; ".join(errors))
    print(f"{binary}: {end - first} code bytes of {limit - first}")


main()
