#!/usr/bin/env python3
"""Boots the default image in Bochs, a second emulator with its own BIOS (Bochs's BIOS and the LGPL
VGA BIOS), headless: hard disk and diskette to the countdown and the core's end on COM1, a small
memory, and processor models on both sides of the build's baseline (the old ones get the line on
COM1 and the screen, read through Bochs's debugger when the loader halts)."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import bochs  # noqa: E402
import harness  # noqa: E402
import machines  # noqa: E402
from qemu import symbol_table  # noqa: E402

CORE, OLD_CPU = "core", "old"
# name, image kind, MiB, Bochs CPU model (None: its default), expected result
MACHINES = [
    ("Bochs, hard disk, 64 MiB", "hd", 64, None, CORE),
    ("Bochs, 1.44 MB diskette", "floppy", 64, None, CORE),
    ("Bochs, 16 MiB", "hd", 16, None, CORE),
    ("Bochs, cpu p2_klamath (Pentium II)", "hd", 64, "p2_klamath", CORE),
    ("Bochs, cpu pentium", "hd", 64, "pentium", OLD_CPU),
    ("Bochs, cpu amd_k6_2_chomper (no CMOV)", "hd", 64, "amd_k6_2_chomper", OLD_CPU),
]
args = None


def run_machine(row, images, work, halt_address):
    name, kind, mib, model, expect = row
    if expect == CORE:
        r = bochs.boot(images[kind], machines.CORE_DONE.encode(), 120, floppy=(kind == "floppy"),
                       memory_mib=mib, cpu_model=model)
        assert r.seconds is not None, f"no core run: {r.describe()}"
        return machines.check_core(r.com1.decode("latin-1"), mib)
    r = bochs.boot(images[kind], b"", 120, memory_mib=mib, cpu_model=model, stop_at=halt_address)
    assert r.screen_rows is not None, f"Bochs never stopped at the halt: {r.describe()}"
    return machines.check_old_cpu(r.com1.decode("latin-1"), r.screen_rows)


def test_bochs_machine_table():
    assert bochs.available(), "Bochs, bochsbios and vgabios are not installed (scripts/setup.sh)"
    halt_address = symbol_table(os.path.join(args.build, "dist", "haldrune.elf"))["processor_halt"]
    work = tempfile.mkdtemp(prefix="hld-bochs-table-")
    try:
        images = machines.make_images(args.build, work)
        machines.run_table(MACHINES, lambda i, row: run_machine(row, images, work, halt_address), 6)
    finally:
        shutil.rmtree(work, ignore_errors=True)


TESTS = [test_bochs_machine_table]

if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run(TESTS, args.only))
