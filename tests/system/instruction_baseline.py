#!/usr/bin/env python3
"""Holds HALDRUNE.BIN to the processor baseline its entry code checks: _start calls the processor
check before anything else runs, and no instruction of the image uses MMX or SSE registers (the
baseline has neither, and the loader never enables SSE state)."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

args = None


def disassembly():
    elf = os.path.join(args.build, "dist", "haldrune.elf")
    return subprocess.run(["objdump", "-d", "--no-show-raw-insn", elf], check=True,
                          capture_output=True, text=True).stdout


def function(text, name):
    m = re.search(rf"^[0-9a-f]+ <{re.escape(name)}>:\n((?:.+\n)+)", text, re.M)
    assert m, f"{name} not in the image"
    return [line.split("\t", 1)[1].strip() for line in m.group(1).splitlines() if "\t" in line]


def test_entry_checks_the_processor_first():
    code = function(disassembly(), "_start")
    first_call = next(i for i, insn in enumerate(code) if insn.startswith("call"))
    assert "<CheckProcessor>" in code[first_call], code[first_call]
    assert all(insn in ("cli", "cld") for insn in code[:first_call]), code[:first_call]


def test_no_simd_registers_in_the_image():
    hits = [line for line in disassembly().splitlines() if re.search(r"%[xy]?mm\d", line)]
    assert not hits, hits[:10]


TESTS = [test_entry_checks_the_processor_first, test_no_simd_registers_in_the_image]

if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run(TESTS, args.only))
