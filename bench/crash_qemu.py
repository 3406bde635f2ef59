#!/usr/bin/env python3
"""The crash path in QEMU, over the GDB stub, with a module that executes an invalid opcode:
- the time from the exception's entry (the faulting instruction has just trapped) to the first
  instruction the BIOS runs after the restart, against the reference of the same run's cold start
  (the BIOS's reset vector to the first boot sector at 0x7C00);
- the INT 13h calls that write crash.dmp, against the floor of one call per sector of the file.
The GDB round trips (a few ms each stop) are in every figure alike. Prints figures, never fails on
them."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
from qemu import Gdb, Qemu, symbol_table  # noqa: E402

RESET_VECTOR = 0xFFFFFFF0
BOOT_SECTOR = 0x7C00
CFG = "[fwldr]\r\nShell=crashmod.lmd\r\n"
MTOOLS = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")


def make_image(build, work):
    paths = []
    for name, content in {"CRASHMOD.LMD": None, "ACTION.TXT": "ud\r\n", "FWLDR.CFG": CFG}.items():
        p = os.path.join(work, name)
        if content is None:
            shutil.copy(os.path.join(build, "modules", "test", "crashmod.lmd"), p)
        else:
            with open(p, "w", newline="") as f:
                f.write(content)
        paths.append(p)
    img = os.path.join(work, "disk.img")
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), "--build", build, img, *paths], check=True,
                   capture_output=True)
    return img


class Session:
    def __init__(self, g):
        self.g = g

    def until(self, *addresses):
        """Continues to the first of the breakpoints at addresses; its address."""
        # Off a breakpoint address first, or the stub stops at once on the same instruction.
        if self.g.registers()["eip"] in addresses:
            self.g.command("s")
        for a in addresses:
            self.g.command(f"Z0,{a:x},1")
        self.g.cont()
        self.g._recv()
        eip = self.g.registers()["eip"]
        # In real mode GDB reports the offset in the code segment; the reset vector is F000:FFF0.
        hit = next((a for a in addresses if a == eip or (a & 0xFFFF) == eip), eip)
        for a in addresses:
            self.g.command(f"z0,{a:x},1")
        return hit


def one_run(build, sym, count):
    """Host seconds of the cold start and of exception entry to the restart; with count, instead the
    INT 13h calls by AH while the reports are written, and the size of crash.dmp."""
    work = tempfile.mkdtemp(prefix="hld-cbench-")
    img = make_image(build, work)
    q = Qemu(img, gdb=True, reboot=True, extra=["-S"])
    calls = {}
    try:
        g = Gdb(q.gdb_port)
        g.sock.settimeout(120)
        s = Session(g)
        t0 = time.monotonic()
        s.until(BOOT_SECTOR)
        cold = time.monotonic() - t0
        s.until(sym["ExceptionEntry(ExceptionFrame*)"])
        t_fault = time.monotonic()
        if count:
            # From the shell loop's report step until the log is saved only crash.dmp is written.
            s.until(sym["WriteCrashReports()"])
            flush, real_mode = sym["DCon_Flush"], sym["RealModeInt"]
            while s.until(real_mode, flush) != flush:
                esp = g.registers()["esp"]
                intno = int.from_bytes(g.read(esp + 4, 4), "little")
                regs = int.from_bytes(g.read(esp + 8, 4), "little")
                if intno == 0x13:
                    ah = g.read(regs + 1, 1)[0]  # RealModeRegs.eax, bits 8-15
                    calls[ah] = calls.get(ah, 0) + 1
        s.until(RESET_VECTOR)
        restart = time.monotonic() - t_fault
    finally:
        q.close()
    listing = subprocess.run(["mdir", "-i", img + "@@1048576", "::CRASH.DMP"], capture_output=True, text=True,
                             env=MTOOLS).stdout
    size = next((int(line.split()[2]) for line in listing.splitlines() if line.startswith("CRASH")), 0)
    shutil.rmtree(work, ignore_errors=True)
    return cold, restart, calls, size


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (default build/)")
    p.add_argument("--rounds", type=int, default=3, help="runs; the best time counts (default 3)")
    args = p.parse_args()
    if not os.path.exists(os.path.join(args.build, "modules", "test", "crashmod.lmd")):
        raise SystemExit("crashmod.lmd missing: build the target module_crashmod")
    sym = symbol_table(os.path.join(args.build, "dist", "haldrune.elf"))
    runs = [one_run(args.build, sym, False) for _ in range(args.rounds)]
    cold = min(r[0] for r in runs)
    restart = min(r[1] for r in runs)
    print(f"cold start, BIOS reset vector to boot sector:  {cold * 1000:8.1f} ms (reference, best of {len(runs)})")
    print(f"exception entry to the restart's reset vector: {restart * 1000:8.1f} ms (ratio {restart / cold:.2f})")
    _, _, calls, size = one_run(args.build, sym, True)
    sectors = -(-size // 512) if size else 0
    writes = calls.get(0x03, 0) + calls.get(0x43, 0)
    total = sum(calls.values())
    detail = ", ".join(f"AH={ah:02x}h: {n}" for ah, n in sorted(calls.items()))
    print(f"crash.dmp: {size} bytes = {sectors} sectors; INT 13h calls while it was written: {total} "
          f"({detail}); writes {writes}, floor {sectors} (ratio {writes / sectors if sectors else 0:.2f})")


if __name__ == "__main__":
    main()
