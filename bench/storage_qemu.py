#!/usr/bin/env python3
"""Reads a 4 MiB file with FAT_Read in QEMU through the BIOS (INT 13h) and then through the built-in
ATA driver, calling the loader over the GDB stub, and prints both times and their ratio."""
import argparse
import os
import random
import shutil
import socket
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
import qemu_boot  # noqa: E402
from qemu import Gdb, Qemu  # noqa: E402
from qemu_boot import gdb_call  # noqa: E402

SIZE = 4 << 20
NAME_ADDR = 0x2FE00  # free low memory, as the system tests use it


class Loader:
    def __init__(self, q, g, sym):
        self.q, self.g, self.sym = q, g, sym

    def call(self, name, *arguments):
        return gdb_call(self.g, self.sym[name], arguments)

    def timed_read(self, buf, content):
        """One whole-file FAT_Read into buf: host seconds, guest ticks and BIOS read calls."""
        self.call("memset", buf, 0xA5, SIZE)  # so that stale bytes cannot pass the check
        h = self.call("FAT_Open", 0xFF, NAME_ADDR, 0x01)
        if not h:
            raise RuntimeError("FAT_Open failed")
        calls0, ticks0 = self.call("DiskBiosReadCalls()"), self.call("TickCount()")
        t0 = time.monotonic()
        got = self.call("FAT_Read", h, buf, SIZE + 100)
        seconds = time.monotonic() - t0
        ticks, calls = self.call("TickCount()") - ticks0, self.call("DiskBiosReadCalls()") - calls0
        self.call("FAT_Close", h)
        if got != SIZE:
            raise RuntimeError(f"FAT_Read returned {got} bytes of {SIZE}")
        if self.q.read_phys(buf, SIZE) != content:
            raise RuntimeError("FAT_Read delivered other bytes than the file holds")
        return seconds, ticks, calls

    def timed_transfer(self, buf, content, lba):
        """The file's sectors in one DiskTransfer of the block layer (no FAT layer, no file buffer)."""
        self.call("memset", buf, 0xA5, SIZE)
        calls0, ticks0 = self.call("DiskBiosReadCalls()"), self.call("TickCount()")
        t0 = time.monotonic()
        ok = self.call("DiskTransfer(int, bool, unsigned int, unsigned int, void*)", 2, 0, lba, SIZE // 512, buf)
        seconds = time.monotonic() - t0
        ticks, calls = self.call("TickCount()") - ticks0, self.call("DiskBiosReadCalls()") - calls0
        if ok & 0xFF != 1:
            raise RuntimeError("DiskTransfer failed")
        if self.q.read_phys(buf, SIZE) != content:
            raise RuntimeError("DiskTransfer delivered other bytes than the file holds")
        return seconds, ticks, calls


def best(runs):
    return min(runs, key=lambda r: r[0])


def file_lba(img, content):
    """Where mkimage put the file: its bytes lie contiguous in the image, starting on a sector."""
    with open(img, "rb") as f:
        data = f.read()
    at = data.find(content[:4096])
    if at < 0 or at % 512 or data[at:at + SIZE] != content:
        raise RuntimeError("the file is not stored contiguously in the image")
    return at // 512


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (default build/)")
    p.add_argument("--rounds", type=int, default=3, help="reads per driver; the best counts (default 3)")
    args = p.parse_args()
    qemu_boot.args = args  # make_image and symbols() read the build directory from here

    content = random.Random(1).randbytes(SIZE)
    work = tempfile.mkdtemp(prefix="hld-bench-")
    path = os.path.join(work, "DATA.BIN")
    with open(path, "wb") as f:
        f.write(content)
    img = qemu_boot.make_image("hd", [path])
    q = Qemu(img, gdb=True)
    try:
        q.wait_screen("File doesn't exist", timeout=60)
        g = Gdb(q.gdb_port)
        # Without this every stub packet waits ~40 ms for a delayed ACK (Nagle).
        g.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        g.interrupt()
        loader = Loader(q, g, qemu_boot.symbols())
        g.write(NAME_ADDR, b"DATA.BIN\0")
        buf = loader.call("MallocHigh", SIZE + 4096)
        if not buf:
            raise RuntimeError("MallocHigh failed")
        t0 = time.monotonic()
        for _ in range(10):
            loader.call("TickCount()")
        overhead = (time.monotonic() - t0) / 10

        lba = file_lba(img, content)
        bios = best([loader.timed_read(buf, content) for _ in range(args.rounds)])
        bios_raw = best([loader.timed_transfer(buf, content, lba) for _ in range(args.rounds)])
        settings = loader.sym["(anonymous namespace)::g_settings"]
        g.write(settings, (21).to_bytes(4, "little"))  # model HWT21 until settings files are read
        loader.call("SelectDiskDriver()")
        log = q.read_cstring(loader.sym["(anonymous namespace)::g_log"])
        if "Using ATA driver for disk access\r\n" not in log:
            raise RuntimeError("SelectDiskDriver did not switch to the ATA driver")
        ata = best([loader.timed_read(buf, content) for _ in range(args.rounds)])
        ata_raw = best([loader.timed_transfer(buf, content, lba) for _ in range(args.rounds)])
        loader.call("FreeHigh", buf)
        g.cont()
        g.close()
    finally:
        q.close()
        shutil.rmtree(os.path.dirname(img), ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)

    mib = SIZE / (1 << 20)
    print(f"storage_qemu: FAT_Read of a {SIZE >> 20} MiB file on drive 0x80, QEMU (TCG),"
          f" best of {args.rounds}; a GDB call costs {overhead * 1000:.1f} ms")
    rows = (("FAT_Read, BIOS", bios), ("FAT_Read, ATA", ata),
            ("DiskTransfer, BIOS", bios_raw), ("DiskTransfer, ATA", ata_raw))
    for label, (seconds, ticks, calls) in rows:
        print(f"  {label + ':':20s} {seconds:6.3f} s {mib / seconds:6.1f} MiB/s, {ticks:4d} guest ticks,"
              f" {calls:4d} BIOS read calls")
    print(f"  FAT_Read BIOS time / ATA time: {bios[0] / ata[0]:.2f}"
          f" (DiskTransfer of the same {SIZE // 512} sectors: {bios_raw[0] / ata_raw[0]:.2f})")
    if ata[2] or ata_raw[2]:
        raise RuntimeError("the ATA reads still went through the BIOS")


if __name__ == "__main__":
    main()
