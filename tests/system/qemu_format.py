#!/usr/bin/env python3
"""Formatting from the running system in QEMU: format.lmd formats a blank second hard disk (and, in
another run, a blank diskette), installs the boot code and copies the loader and the modules; the
new volume passes fsck.fat -n, mtools reads the copies byte for byte, and QEMU then boots from that
disk alone through the countdown into the firewall core stand-in. The same in haldrune-sim."""
import atexit
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import images  # noqa: E402
from qemu import Qemu  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
args = None
WORK = tempfile.mkdtemp(prefix="hld-fmt-")
atexit.register(shutil.rmtree, WORK, True)
CFG = "[fwldr]\r\nShell=fmtstart.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\nSerialConsoleBaudRate=115200\r\n"
CORE_TEXT = "fwcore: firewall core stand-in running"
ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def dist(name):
    return os.path.join(args.build, "dist", name)


def module(name):
    sub = "fwcore" if name == "fwcore" else "test"
    return os.path.join(args.build, "modules", sub, name + ".lmd")


def boot_image(job, extra_files=()):
    """A boot disk whose shell runs format.lmd with the job's arguments."""
    files = {"FWCORE.LMD": module("fwcore"), "FORMAT.LMD": module("format"), "FMTSTART.LMD": module("fmtstart")}
    files.update(dict(extra_files))
    files.update({"FWLDR.CFG": CFG, "FORMAT.ARG": job + "\r\n"})
    return images.disk_image(args.build, WORK, files, "boot.img")


def blank(name, size):
    p = os.path.join(WORK, name)
    with open(p, "wb") as f:
        f.truncate(size)
    return p


def run_format(image, extra):
    q = Qemu(image, extra=extra)
    try:
        deadline = time.monotonic() + 120
        while "format: done" not in q.serial() and "failed, error" not in q.serial():
            assert time.monotonic() < deadline, q.serial()
            time.sleep(0.2)
        time.sleep(0.5)
        return q.serial().replace("\r", "")
    finally:
        q.close()


def fsck(image, lba, sectors):
    part = image + ".part"
    if lba:
        subprocess.run(["dd", f"if={image}", f"of={part}", "bs=512", f"skip={lba}", f"count={sectors}",
                        "conv=sparse", "status=none"], check=True)
    out = subprocess.run(["fsck.fat", "-n", part if lba else image], capture_output=True, text=True, env=ENV)
    assert out.returncode == 0, out.stdout + out.stderr
    complaints = [line for line in out.stdout.splitlines()
                  if line and not line.startswith("fsck.fat ") and " files, " not in line]
    assert not complaints, out.stdout


def check_files(image, lba, expected):
    target = f"{image}@@{lba * 512}"
    out = subprocess.run(["mdir", "-b", "-i", target, "::"], capture_output=True, text=True, env=ENV)
    names = sorted(line[3:] for line in out.stdout.splitlines() if line.startswith("::/"))
    assert names == sorted(expected), (names, out.stdout, out.stderr)
    for name, src in expected.items():
        got = os.path.join(WORK, "copy.out")
        subprocess.run(["mcopy", "-n", "-o", "-i", target, "::" + name, got], check=True, env=ENV)
        with open(got, "rb") as a, open(src, "rb") as b:
            assert a.read() == b.read(), name


def boots_alone(image, floppy):
    q = Qemu(image, floppy=floppy)
    try:
        q.wait_screen("Starting core in", timeout=40)
        q.wait_screen(CORE_TEXT, timeout=40)
    finally:
        q.close()


def system_files(extra=()):
    files = {"HALDRUNE.BIN": dist("HALDRUNE.BIN"), "FWCORE.LMD": module("fwcore"),
             "FORMAT.LMD": module("format"), "FMTSTART.LMD": module("fmtstart")}
    files.update(dict(extra))
    return files


def test_qemu_format_second_hard_disk():
    target = blank("disk.img", 64 << 20)
    log = run_format(boot_image("0x81"), ["-drive", f"file={target},format=raw,if=ide,index=1"])
    for step in ["fmtstart: format.lmd 0x81", "format: formatting drive 129", "format: formatted, sectors ",
                 "format: copied HALDRUNE.BIN", "format: copied FWCORE.LMD", "format: done"]:
        assert step in log, (step, log)
    with open(target, "rb") as f:
        mbr = f.read(512)
        f.seek(63 * 512)
        vbr = f.read(512)
    with open(dist("master.bin"), "rb") as f:
        assert mbr[:218] == f.read()
    assert mbr[218:446] == bytes(228) and mbr[510:] == b"\x55\xaa"
    flag, head, sector, cylinder, ptype, end_head, end_sector, end_cyl, start, count = struct.unpack(
        "<BBBBBBBBII", mbr[446:462])
    # SeaBIOS reports 129 cylinders of 16 heads and 63 sectors for 64 MiB.
    assert (flag, head, sector, cylinder, ptype, end_head, end_sector, end_cyl) == (0x80, 1, 1, 0, 6, 15, 63, 128)
    assert (start, count) == (63, 129969), (start, count)
    with open(dist("vbr16.bin"), "rb") as f:
        code = f.read()
    assert vbr[:3] == code[:3] and vbr[62:] == code[62:], "boot code is not the boot drive's"
    assert vbr[3:11] == b"ZRN     " and vbr[54:62] == b"FAT16   "
    assert struct.unpack("<HI", vbr[19:21] + vbr[32:36]) == (0, 129961) and vbr[13] == 4 and vbr[36] == 0x81
    fsck(target, 63, 129961)
    check_files(target, 63, system_files())
    boots_alone(target, floppy=False)


def test_qemu_format_diskette():
    target = blank("floppy.img", 1474560)
    image = boot_image("0x00 VBR12.BIN", [("VBR12.BIN", dist("vbr12.bin"))])
    log = run_format(image, ["-drive", f"file={target},format=raw,if=floppy"])
    for step in ["format: formatting drive 0", "format: formatted, sectors ", "format: boot sector from VBR12.BIN",
                 "format: copied HALDRUNE.BIN", "format: done"]:
        assert step in log, (step, log)
    with open(target, "rb") as f:
        vbr = f.read(512)
    with open(dist("vbr12.bin"), "rb") as f:
        code = f.read()
    assert vbr[:3] == code[:3] and vbr[62:] == code[62:]
    assert vbr[3:11] == b"ZRN     " and vbr[54:62] == b"FAT12   "
    assert struct.unpack("<H", vbr[19:21])[0] == 2880 and vbr[21] == 0xF0 and vbr[36] == 0
    fsck(target, 0, 2880)
    check_files(target, 0, system_files())
    boots_alone(target, floppy=True)


def sim(disk, extra, timeout):
    d = tempfile.mkdtemp(dir=WORK)
    screen = os.path.join(d, "screen.txt")
    cmd = [dist("haldrune-sim"), "--disk", disk, *extra, "--quiet", "--exit-on-halt", "--timeout", str(timeout),
           "--dump-screen", screen]
    subprocess.run(cmd, capture_output=True, timeout=timeout + 60)
    with open(screen, encoding="latin-1") as f:
        return f.read()


def test_sim_format_second_hard_disk():
    target = blank("sim.img", 64 << 20)
    # The job's shell waits for keys when it is done: the simulator stops when the machine idles.
    text = sim(boot_image("0x81"), ["--attach", f"0x81:{target}"], 60)
    for step in ["format: formatting drive 129", "format: copied HALDRUNE.BIN", "format: done", "fmtstart: idle"]:
        assert step in text, (step, text)
    fsck(target, 63, 129961)
    check_files(target, 63, system_files())
    # Started from the new disk, the loader counts down and runs the core, which counts its starts in
    # fwldr.cfg.
    sim(target, [], 12)
    out = subprocess.run(["mtype", "-i", f"{target}@@{63 * 512}", "::FWLDR.CFG"], capture_output=True, text=True,
                         env=ENV)
    assert "Starts=" in out.stdout, out.stdout + out.stderr


TESTS = [test_qemu_format_second_hard_disk, test_qemu_format_diskette, test_sim_format_second_hard_disk]

if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run(TESTS, args.only))
