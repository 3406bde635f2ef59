#!/usr/bin/env python3
"""Loads the benchmark module bigmod.lmd (2 MiB image, relocations, 100 imports) in QEMU over the GDB
stub: PeLdr_Load alone, and RunCommand from its first instruction to the module's entry point, in host
seconds and guest ticks (10 ms)."""
import argparse
import os
import shutil
import socket
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
import qemu_boot  # noqa: E402
from qemu import Gdb, Qemu  # noqa: E402
from qemu_boot import RETURN_PAD, gdb_call  # noqa: E402

NAME = "BIGMOD.LMD"
NAME_ADDR = 0x2FE00  # free low memory, as the system tests use it


def u32(data):
    return int.from_bytes(data[:4], "little")


class Bench:
    def __init__(self, g, sym):
        self.g, self.sym = g, sym
        self.ticks_addr = sym["(anonymous namespace)::g_ticks"]

    def call(self, name, *arguments):
        return gdb_call(self.g, self.sym[name], arguments)

    def ticks(self):
        return u32(self.g.read(self.ticks_addr, 4))

    def timed_load(self):
        """PeLdr_Load without options: host seconds, guest ticks; the module is unloaded again."""
        ticks0 = self.ticks()
        t0 = time.monotonic()
        module = self.call("PeLdr_Load", NAME_ADDR, 0)
        seconds = time.monotonic() - t0
        ticks = self.ticks() - ticks0
        if not module:
            raise RuntimeError(f"PeLdr_Load failed, error {self.call('GetLastError')}")
        base = u32(self.g.read(module + 24, 4))  # ModuleRecord.image_base
        if base == 0x10000000:
            raise RuntimeError("the module was not relocated")
        if not self.call("PeLdr_Unload", module):
            raise RuntimeError("PeLdr_Unload failed")
        return seconds, ticks

    def timed_read(self, size):
        """The module file alone read by FAT_Read into a MallocHigh buffer, for scale."""
        buf = self.call("MallocHigh", size)
        h = self.call("FAT_Open", 0xFF, NAME_ADDR, 0x01)
        if not buf or not h:
            raise RuntimeError("MallocHigh or FAT_Open failed")
        ticks0 = self.ticks()
        t0 = time.monotonic()
        got = self.call("FAT_Read", h, buf, size)
        seconds = time.monotonic() - t0
        ticks = self.ticks() - ticks0
        self.call("FAT_Close", h)
        self.call("FreeHigh", buf)
        if got != size:
            raise RuntimeError(f"FAT_Read returned {got} bytes of {size}")
        return seconds, ticks

    def stop(self):
        self.g._recv()
        return self.g.registers()

    def run_to_entry(self):
        """RunCommand(NAME) from its start to the module's first instruction (a breakpoint at the entry
        that ExecuteModule is handed), then on to RunCommand's return."""
        g = self.g
        saved = g.registers()
        g.write(RETURN_PAD, b"\xeb\xfe")
        sp = saved["esp"] - 512
        g.write(sp, b"".join(v.to_bytes(4, "little") for v in (RETURN_PAD, NAME_ADDR)))
        execute = self.sym["ExecuteModule(unsigned int, unsigned int, unsigned int, ModuleArgs*)"]
        g.command(f"Z0,{RETURN_PAD:x},1")
        g.command(f"Z0,{execute:x},1")
        g.set_register("esp", sp)
        g.set_register("eip", self.sym["RunCommand(char const*)"])
        ticks0 = self.ticks()
        t0 = time.monotonic()
        g.cont()
        regs = self.stop()
        if regs["eip"] != execute:
            raise RuntimeError(f"RunCommand did not reach ExecuteModule (eip {regs['eip']:#x})")
        entry = u32(g.read(regs["esp"] + 4, 4))
        g.command(f"z0,{execute:x},1")
        g.command(f"Z0,{entry:x},1")
        g.cont()
        regs = self.stop()
        seconds = time.monotonic() - t0
        ticks = self.ticks() - ticks0
        g.command(f"z0,{entry:x},1")
        if regs["eip"] != entry:
            raise RuntimeError(f"the module's entry was not reached (eip {regs['eip']:#x})")
        g.cont()
        regs = self.stop()
        g.command(f"z0,{RETURN_PAD:x},1")
        if regs["eip"] != RETURN_PAD or regs["eax"] != 1:
            raise RuntimeError(f"RunCommand did not return 1 (eip {regs['eip']:#x}, eax {regs['eax']})")
        for name in ("esp", "eip", "eax", "ecx", "edx"):
            g.set_register(name, saved[name])
        return seconds, ticks


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (default build/)")
    p.add_argument("--rounds", type=int, default=3, help="runs of each; the best counts (default 3)")
    args = p.parse_args()
    qemu_boot.args = args  # make_image and symbols() read the build directory from here

    module = os.path.join(args.build, "modules", "bench", "bigmod.lmd")
    if not os.path.exists(module):
        raise SystemExit(f"{module} missing: build the target module_bigmod")
    work = tempfile.mkdtemp(prefix="hld-mbench-")
    path = os.path.join(work, NAME)
    shutil.copy(module, path)
    img = qemu_boot.make_image("hd", [path])
    q = Qemu(img, gdb=True)
    try:
        q.wait_screen("File doesn't exist", timeout=60)
        g = Gdb(q.gdb_port)
        g.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        g.interrupt()
        bench = Bench(g, qemu_boot.symbols())
        g.write(NAME_ADDR, NAME.encode() + b"\0")
        t0 = time.monotonic()
        for _ in range(10):
            bench.call("TickCount()")
        overhead = (time.monotonic() - t0) / 10
        size = os.path.getsize(module)
        read = min(bench.timed_read(size) for _ in range(args.rounds))
        free0 = bench.call("GetFreeMemoryHigh")
        load = min(bench.timed_load() for _ in range(args.rounds))
        if bench.call("GetFreeMemoryHigh") != free0:
            raise RuntimeError("the user pool did not come back after PeLdr_Unload")
        run = min(bench.run_to_entry() for _ in range(args.rounds))
        g.cont()
        g.close()
    finally:
        q.close()
        shutil.rmtree(os.path.dirname(img), ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)

    print(f"module_load_qemu: {NAME} ({size} bytes) on drive 0x80, QEMU (TCG), best of {args.rounds};"
          f" a GDB call costs {overhead * 1000:.1f} ms")
    print(f"  FAT_Read of the file alone:   {read[0]:6.3f} s, {read[1]:4d} guest ticks")
    print(f"  PeLdr_Load:                   {load[0]:6.3f} s, {load[1]:4d} guest ticks")
    print(f"  RunCommand start to entry:    {run[0]:6.3f} s, {run[1]:4d} guest ticks"
          " (with the loading display's 100 ms pause at the end of the file)")
    print(f"  PeLdr_Load / FAT_Read: {load[0] / read[0]:.2f}; RunCommand to entry / PeLdr_Load: {run[0] / load[0]:.2f}")


if __name__ == "__main__":
    main()
