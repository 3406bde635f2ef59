#!/usr/bin/env python3
"""Boots the default image (HALDRUNE.BIN and the stand-in core) on a table of QEMU machines, in
parallel: the PC and Q35 chipsets (IDE; SATA through AHCI), memory from the smallest that works to
4 GiB, one and four processors, with and without a diskette drive, from a diskette, and processors
older than the build's baseline, which must get one clear line on COM1 and the screen, not a reset."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import machines  # noqa: E402
from qemu import Gdb, Qemu  # noqa: E402

Q35_SATA = ["-drive", "if=none,id=d,file={image},format=raw", "-device", "ide-hd,drive=d,bus=ide.0"]
NO_DISKETTE = ["-global", "isa-fdc.fdtypeA=none"]

CORE, COUNTDOWN_ONLY, NO_POOLS, OLD_CPU = "core", "countdown", "pools", "old"

# name, QEMU arguments, image kind, drive arguments (None: IDE or diskette), MiB, expected result,
# MiB of memory below 4 GiB, where the pools are (from 2.75 GiB Q35 moves what is above 2 GiB over
# 4 GiB, and from 3.5 GiB the PC what is above 3 GiB).
MACHINES = [
    ("pc, 128 MiB, IDE disk, empty diskette drive", [], "hd", None, 128, CORE, 128),
    ("pc, no diskette drive", NO_DISKETTE, "hd", None, 128, CORE, 128),
    ("pc, boot from a 1.44 MB diskette", [], "floppy", None, 128, CORE, 128),
    ("pc, 4 processors", ["-smp", "4"], "hd", None, 128, CORE, 128),
    ("pc, 3 GiB", [], "hd", None, 3072, CORE, 3072),
    ("pc, 4 GiB (3 GiB below 4 GiB, the rest above)", [], "hd", None, 4096, CORE, 3072),
    ("pc, 16 MiB", [], "hd", None, 16, CORE, 16),
    # 5 MiB is the edge: the core runs or not by a few KiB of the loader's own size.
    ("pc, 6 MiB", [], "hd", None, 6, CORE, 6),
    ("pc, 4 MiB", [], "hd", None, 4, COUNTDOWN_ONLY, None),
    ("pc, 3 MiB (the least the pools take)", [], "hd", None, 3, COUNTDOWN_ONLY, None),
    ("pc, 2 MiB", [], "hd", None, 2, NO_POOLS, None),
    ("q35, SATA disk (AHCI), 128 MiB", ["-M", "q35"], "hd", Q35_SATA, 128, CORE, 128),
    ("q35, 4 processors, no diskette drive", ["-M", "q35", "-smp", "4"], "hd", Q35_SATA, 128, CORE, 128),
    ("q35, 3 GiB", ["-M", "q35"], "hd", Q35_SATA, 3072, CORE, 2048),
    ("q35, 16 MiB", ["-M", "q35"], "hd", Q35_SATA, 16, CORE, 16),
    ("pc, -cpu pentium2 (family 6, CMOV)", ["-cpu", "pentium2"], "hd", None, 128, CORE, 128),
    ("pc, -cpu pentium", ["-cpu", "pentium"], "hd", None, 128, OLD_CPU, None),
    ("pc, -cpu 486", ["-cpu", "486"], "hd", None, 128, OLD_CPU, None),
    ("isapc (486, ISA only)", ["-M", "isapc"], "hd", None, 128, OLD_CPU, None),
]

DONE_MARKERS = {CORE: machines.CORE_DONE, COUNTDOWN_ONLY: machines.CORE_FAILED, OLD_CPU: "Halted.\r\n"}
args = None


def run_machine(row, images, work, index):
    name, extra, kind, drive, mib, expect, below_4g = row
    image = machines.copy_image(images, kind, work, f"m{index}")
    q = Qemu(image, floppy=(kind == "floppy"), extra=extra, memory_mib=mib, drive=drive)
    try:
        deadline = time.monotonic() + 90
        while True:
            com1 = q.serial()
            if expect == NO_POOLS:
                if "Fatal error" in q.screen():
                    break
            elif DONE_MARKERS[expect] in com1:
                break
            assert q.proc.poll() is None, f"QEMU ended (a reset?): {q.output()[-300:]}"
            assert time.monotonic() < deadline, f"no result in time; COM1: {machines.lines(com1)[-10:]}"
            time.sleep(0.2)
        if expect == CORE:
            return machines.check_core(q.serial(), below_4g)
        if expect == COUNTDOWN_ONLY:
            return machines.check_countdown_only(q.serial())
        if expect == NO_POOLS:
            rows = q.screen_rows()
            assert rows[0] == "Fatal error: Not enough memory for the loader's pools", rows
            return "pools refused: fatal error on screen"
        time.sleep(1)  # a reset would end QEMU (-no-reboot) by now
        assert q.proc.poll() is None, "the machine reset"
        return machines.check_old_cpu(q.serial(), q.screen_rows())
    finally:
        q.close()


def test_machine_table():
    work = tempfile.mkdtemp(prefix="hld-machines-")
    try:
        images = machines.make_images(args.build, work)
        rows = [r for r in MACHINES if not args.only_machine or args.only_machine in r[0]]
        machines.run_table(rows, lambda i, row: run_machine(row, images, work, i), 8)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def id_flag_test_address():
    """Where the processor check looks at whether the ID flag changed (its first test of bit 21)."""
    out = subprocess.run(["objdump", "-d", "--no-show-raw-insn", os.path.join(args.build, "dist", "haldrune.elf")],
                         check=True, capture_output=True, text=True).stdout
    body = out[out.index("<CheckProcessor>:"):]
    return int(re.search(r"^\s*([0-9a-f]+):\ttest\s+\$0x200000,%eax", body, re.M).group(1), 16)


def test_processor_without_cpuid_gets_the_line():
    # QEMU's models all have CPUID; on a 386 or an early 486 the ID flag does not change, which is
    # what the check sees here: the flag difference is cleared at the point it is tested.
    work = tempfile.mkdtemp(prefix="hld-nocpuid-")
    try:
        image = machines.make_images(args.build, work)["hd"]
        q = Qemu(image, gdb=True, extra=["-S"])
        try:
            g = Gdb(q.gdb_port)
            address = id_flag_test_address()
            g.command(f"Z0,{address:x},1")
            g.cont()
            g._recv()
            assert g.registers()["eip"] == address
            assert g.registers()["eax"] & 0x200000, "this processor has CPUID"
            g.set_register("eax", 0)
            g.command(f"z0,{address:x},1")
            g.cont()
            deadline = time.monotonic() + 20
            while "Halted.\r\n" not in q.serial():
                assert time.monotonic() < deadline and q.proc.poll() is None, q.serial()
                time.sleep(0.1)
            machines.check_old_cpu(q.serial(), q.screen_rows())
            g.close()
        finally:
            q.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


TESTS = [test_machine_table, test_processor_without_cpuid_gets_the_line]

if __name__ == "__main__":
    parser = harness.option_parser()
    parser.add_argument("--machine", dest="only_machine", help="only the machines whose name contains this")
    args = parser.parse_args()
    sys.exit(harness.run(TESTS, args.only))
