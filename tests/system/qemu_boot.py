#!/usr/bin/env python3
"""Boots HALDRUNE.BIN from images made by tools/mkimage in qemu-system-i386 and checks the screen,
the system message log and the loader's reaction to BIOS calls and exceptions."""
import atexit
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from qemu import Gdb, Qemu, symbol_table  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BANNER = " Core Loader Version 2.00.12 (May 20 2009)"
FAILURE = "Execution of 'tolvanri.lmd' failed:"
args = None
_images = {}
WORK = tempfile.mkdtemp(prefix="hld-img-")
atexit.register(shutil.rmtree, WORK, True)


def make_image(kind, files=()):
    path = os.path.join(WORK, f"{kind}-{len(os.listdir(WORK))}.img")
    cmd = [os.path.join(ROOT, "tools", "mkimage"), "--build", args.build, path, *files]
    if kind == "floppy":
        cmd.insert(1, "--floppy")
    subprocess.run(cmd, check=True, capture_output=True)
    return path


def image(kind):
    if kind not in _images:
        _images[kind] = make_image(kind)
    return _images[kind]


def symbols():
    return symbol_table(os.path.join(args.build, "dist", "haldrune.elf"))


def sysmsg(q):
    return q.read_cstring(symbols()["(anonymous namespace)::g_log"], 65536)


def boot_to_failure(kind="hd", **kw):
    q = Qemu(image(kind), floppy=(kind == "floppy"), **kw)
    try:
        q.wait_screen("File doesn't exist", timeout=30)
    except Exception:
        q.close()
        raise
    return q


def check_failure_screen(rows):
    assert rows[0] == BANNER, rows[0]
    assert rows[1].startswith(" Copyright") and rows[2].strip() and rows[3] == "", rows[:4]
    text = "\n".join(rows)
    assert FAILURE + "\nFile doesn't exist" in text, text


def test_hd_boot_shows_banner_and_final_failure():
    q = boot_to_failure("hd")
    try:
        check_failure_screen(q.screen_rows())
        log = sysmsg(q)
        assert "Boot device number is 0x80\n" in log, log
        assert "Core Loader Version 2.00.12 (May 20 2009)\r\n" in log, log
        assert "Core loader up and running!\r\n" in log, log
        # QEMU's 64 MiB disk as SeaBIOS reports it, and the mounted boot volume.
        assert "BIOS: Drive 0x80 present: (C/H/S/SC/M): (129/16/63/1008/130031)\r\n" in log, log
        assert "Drive 0x80 is using a FAT-16 filesystem\r\n" in log, log
        assert "Using BIOS for disk access\r\n" in log, log
        # Every line carries a timestamp from the CMOS clock.
        for line in log.splitlines():
            assert re.match(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ", line), line
    finally:
        q.close()


def test_floppy_boot_uses_drive_0():
    q = boot_to_failure("floppy")
    try:
        check_failure_screen(q.screen_rows())
        log = sysmsg(q)
        assert "Boot device number is 0\n" in log, log
        assert "Drive 0x00 is using a FAT-12 filesystem\r\n" in log, log
    finally:
        q.close()


def pool_figures(log):
    low = re.search(r"Available LowPoolMemory:    (\d+) bytes \(LBlock: (\d+) bytes\)\r\n", log)
    kern = re.search(r"Available KernelPoolMemory: (\d+) bytes \(LBlock: (\d+) bytes\)\r\n", log)
    user = re.search(r"Available UserPoolMemory:   (\d+) bytes\r\n", log)
    assert low and kern and user, log
    return [int(x) for x in low.groups() + kern.groups() + user.groups()]


def test_pools_follow_the_bios_memory_report():
    for mib in (128, 64):
        q = Qemu(image("hd"), memory_mib=mib)
        try:
            q.wait_screen("File doesn't exist", timeout=30)
            low, low_big, kern, kern_big, user = pool_figures(sysmsg(q))
            conv_kb = int.from_bytes(q.read_phys(0x413, 2), "little")  # what INT 12h reports
            region = (conv_kb - 288) * 1024
            assert region - 64 <= low <= region and low == low_big, (low, region)
            # The user pool is one block of the kernel pool, 0x119000 bytes short of its largest block.
            top = mib * 1024 * 1024
            assert user > top - 0x119000 - 0x200000 - 1024 * 1024, (user, top)
            assert kern < 0x119000 + 4096 and kern_big <= kern, (kern, kern_big)
        finally:
            q.close()


def stop_at_final_loop(q):
    g = Gdb(q.gdb_port)
    g.interrupt()
    return g


RETURN_PAD = 0x2FF00  # free low memory: a "jmp $" that only our calls return to


def gdb_call(g, function, arguments):
    """Calls a loader function on the interrupted CPU and returns EAX; the CPU state is restored."""
    saved = g.registers()
    g.write(RETURN_PAD, b"\xeb\xfe")
    sp = saved["esp"] - 512
    frame = [RETURN_PAD] + list(arguments)
    g.write(sp, b"".join(int(v).to_bytes(4, "little") for v in frame))
    g.command(f"Z0,{RETURN_PAD:x},1")
    g.set_register("esp", sp)
    g.set_register("eip", function)
    g.cont()
    g._recv()
    eax = g.registers()["eax"]
    g.command(f"z0,{RETURN_PAD:x},1")
    for name in ("esp", "eip", "eax", "ecx", "edx"):
        g.set_register(name, saved[name])
    return eax


def test_bios_video_mode_switch_through_the_bridge():
    q = boot_to_failure("hd", gdb=True)
    try:
        g = stop_at_final_loop(q)
        sym = symbols()
        gdb_call(g, sym["ConsoleSetResolution"], [1])
        assert g.read(0x484, 1)[0] == 49, "BIOS did not switch to 50 rows"
        gdb_call(g, sym["ConsoleSetResolution"], [0])
        assert g.read(0x484, 1)[0] == 24, "BIOS did not switch back to 25 rows"
        g.cont()
        g.close()
    finally:
        q.close()


def test_ticks_during_long_bios_calls_are_replayed():
    q = boot_to_failure("hd", gdb=True)
    try:
        g = stop_at_final_loop(q)
        sym = symbols()
        ticks_addr = sym["(anonymous namespace)::g_ticks"]
        regs_addr = 0x2FE00  # free low memory below the transfer buffer
        before = int.from_bytes(g.read(ticks_addr, 4), "little")
        bios_before = int.from_bytes(g.read(0x46C, 4), "little")
        total_us = 0
        for _ in range(4):  # INT 15h AH=86h: wait CX:DX microseconds inside the BIOS
            us = 500000
            block = bytearray(46)
            block[0:4] = (0x8600).to_bytes(4, "little")
            block[4:8] = (us >> 16).to_bytes(4, "little")
            block[8:12] = (us & 0xFFFF).to_bytes(4, "little")
            g.write(regs_addr, bytes(block))
            gdb_call(g, sym["RealModeInt"], [0x15, regs_addr, regs_addr])
            total_us += us
        after = int.from_bytes(g.read(ticks_addr, 4), "little")
        bios_after = int.from_bytes(g.read(0x46C, 4), "little")
        g.cont()
        g.close()
        counted = after - before
        bios = bios_after - bios_before  # the BIOS's own 18.2 Hz count, for scale
        expected = total_us // 10000
        print(f"  ticks across {total_us / 1e6:.1f} s of BIOS waits: {counted} (expected {expected}),"
              f" BIOS tick count {bios}")
        assert expected * 0.9 <= counted <= expected * 1.1 + 2, (counted, expected)
    finally:
        q.close()


def test_exception_in_loader_prints_registers_and_restarts():
    q = boot_to_failure("hd", gdb=True, extra=["-action", "reboot=shutdown,shutdown=pause"])
    try:
        g = stop_at_final_loop(q)
        eip = g.registers()["eip"]
        g.write(eip, b"\x0f\x0b")  # ud2 in the loader's own code
        g.cont()
        deadline = time.monotonic() + 20
        while "paused (shutdown)" not in q.monitor("info status"):
            assert time.monotonic() < deadline, "machine did not restart"
            time.sleep(0.1)
        text = q.screen()
        assert re.search(r"EAX: 0x[0-9a-f]{8}  EBX: 0x[0-9a-f]{8}  ECX: 0x[0-9a-f]{8}  EDX: 0x[0-9a-f]{8}", text)
        assert re.search(r"ESP: 0x[0-9a-f]{8}  EBP: 0x[0-9a-f]{8}  EDI: 0x[0-9a-f]{8}  ESI: 0x[0-9a-f]{8}", text)
        assert re.search(r"CR0: 0x[0-9a-f]{8}  CR2: 0x[0-9a-f]{8}", text)
        assert f"Exception 0x6, Addr 0x8:0x{eip:x}, EFLAGS: 0x" in text, text
        assert "Exception originated from core loader" in text, text
        g.close()
    finally:
        q.close()


def test_exception_restart_ends_qemu_with_no_reboot():
    q = boot_to_failure("hd", gdb=True)
    try:
        g = stop_at_final_loop(q)
        g.write(g.registers()["eip"], b"\x0f\x0b")
        g.cont()
        assert q.wait_exit(20) is not None, "QEMU kept running after the restart"
    finally:
        q.close()


def test_ata_driver_reads_and_writes_what_mtools_sees():
    work = tempfile.mkdtemp(prefix="hld-ata-", dir=WORK)
    original = os.path.join(work, "DATA.BIN")
    content = bytes((i * 7 + (i >> 9)) & 0xFF for i in range(150000))
    with open(original, "wb") as f:
        f.write(content)
    img = make_image("hd", [original])
    q = Qemu(img, gdb=True)
    try:
        q.wait_screen("File doesn't exist", timeout=30)
        g = Gdb(q.gdb_port)
        g.interrupt()
        sym = symbols()
        settings = sym["(anonymous namespace)::g_settings"]
        g.write(settings, (21).to_bytes(4, "little"))  # model HWT21 until settings files are read
        gdb_call(g, sym["SelectDiskDriver()"], [])
        log = q.read_cstring(sym["(anonymous namespace)::g_log"])
        assert "Using ATA driver for disk access\r\n" in log, log
        name, buf = 0x2FE00, 0x2000000
        g.write(name, b"DATA.BIN\0")
        h = gdb_call(g, sym["FAT_Open"], [0xFF, name, 0x01])
        assert h, "FAT_Open failed"
        size = gdb_call(g, sym["FAT_FileSize"], [h])
        got = gdb_call(g, sym["FAT_Read"], [h, buf, len(content) + 100])
        gdb_call(g, sym["FAT_Close"], [h])
        assert size == len(content) and got == len(content), (size, got)
        read_back = b"".join(g.read(buf + off, min(2048, len(content) - off))
                             for off in range(0, len(content), 2048))
        assert read_back == content, "ATA read differs from what mtools wrote"
        # Write a new file through the ATA driver; mtools must read it back unchanged.
        written = bytes((i * 13) & 0xFF for i in range(70000))
        for off in range(0, len(written), 1024):  # the stub takes packets of under 4 KiB
            g.write(buf + off, written[off:off + 1024])
        g.write(name, b"OUT.BIN\0")
        h = gdb_call(g, sym["FAT_Open"], [0xFF, name, 0x02 | 0x04])
        assert h, "FAT_Open for writing failed"
        assert gdb_call(g, sym["FAT_Write"], [h, buf, len(written)]) == len(written)
        assert gdb_call(g, sym["FAT_Close"], [h]) == 1
        g.close()
    finally:
        q.close()
    out = os.path.join(work, "out.bin")
    subprocess.run(["mcopy", "-n", "-i", f"{img}@@{2048 * 512}", "::OUT.BIN", out], check=True)
    with open(out, "rb") as f:
        assert f.read() == written, "mtools reads back something else"
    part = os.path.join(work, "part.img")
    subprocess.run(["dd", f"if={img}", f"of={part}", "bs=512", "skip=2048", "status=none"], check=True)
    fsck = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    assert fsck.returncode == 0, fsck.stdout + fsck.stderr


def write_files(work, files):
    paths = []
    for name, text in files.items():
        path = os.path.join(work, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        paths.append(path)
    return paths


def test_settings_files_decide_shell_model_and_time_zone():
    work = tempfile.mkdtemp(dir=WORK)
    files = write_files(work, {
        "FWLDR.CFG": "[fwldr]\r\nShell=menu.lmd\r\nSerialConsole=FALSE\r\n"
                     "[time]\r\ntzoffset=7200\r\ndstoffset=3600\r\ndststart=03-29\r\n"
                     "dstend=10-25\r\ndstflag=DST_ON\r\n",
        "DEVICE.CFG": "<?xml version=\"1.0\"?>\r\n<config>\r\n  <Ostravel HWModel=\"HWT21\"/>\r\n</config>\r\n"})
    q = Qemu(make_image("hd", files), gdb=True, extra=["-rtc", "base=2009-05-20T12:00:00"])
    try:
        text = q.wait_screen("File doesn't exist", timeout=60)
        assert "Execution of 'menu.lmd' failed:" in text, text
        sym = symbols()
        log = q.read_cstring(sym["(anonymous namespace)::g_log"])
        assert "Using ATA driver for disk access\r\n" in log, log
        assert "Failed to read time zone" not in q.screen(), q.screen()
        g = Gdb(q.gdb_port)
        g.interrupt()
        clock = gdb_call(g, sym["GetUTCTime"], [])
        second, minute, hour, _, day, month, year = (
            int.from_bytes(g.read(clock + 2 * i, 2), "little") for i in range(7))
        assert (year, month, day, hour) == (2009, 5, 20, 12) and minute < 5, (year, month, day, hour, minute)
        # 20 May is inside the daylight-saving period: UTC + 2 h + 1 h.
        local = 0x2FD00
        g.write(local, g.read(clock, 14))
        assert gdb_call(g, sym["UtcToLocal(ClockTime*)"], [local]) == 1
        hour_local = int.from_bytes(g.read(local + 4, 2), "little")
        assert hour_local == 15, hour_local
        g.close()
    finally:
        q.close()


TESTS = [test_hd_boot_shows_banner_and_final_failure, test_settings_files_decide_shell_model_and_time_zone, test_ata_driver_reads_and_writes_what_mtools_sees,
         test_floppy_boot_uses_drive_0,
         test_pools_follow_the_bios_memory_report, test_bios_video_mode_switch_through_the_bridge,
         test_ticks_during_long_bios_calls_are_replayed,
         test_exception_in_loader_prints_registers_and_restarts,
         test_exception_restart_ends_qemu_with_no_reboot]

if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run(TESTS, args.only))
