#!/usr/bin/env python3
"""Boots the loader in haldrune-sim and checks the same screen and system message log as in QEMU."""
import atexit
import os
import shutil
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
args = None
WORK = tempfile.mkdtemp(prefix="hld-sim-")
atexit.register(shutil.rmtree, WORK, True)


def boot(boot_drive="0x80", mem=128, extra=(), cfg=None):
    work = tempfile.mkdtemp(dir=WORK)
    screen, log = os.path.join(work, "screen.txt"), os.path.join(work, "sysmsg.txt")
    image = os.path.join(work, "disk.img")
    files = []
    if cfg:
        files.append(os.path.join(work, "FWLDR.CFG"))
        with open(files[0], "w", newline="") as f:
            f.write(cfg)
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), "--build", args.build,
                    *(["--floppy"] if boot_drive == "0" else []), image, *files], check=True, capture_output=True)
    cmd = [os.path.join(args.build, "dist", "haldrune-sim"), "--quiet", "--exit-on-halt", "--disk", image,
           "--timeout", "20", "--mem", str(mem), "--boot-drive", boot_drive,
           "--dump-screen", screen, "--dump-sysmsg", log, *extra]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert os.path.exists(screen), f"no screen dump; exit {proc.returncode}: {proc.stderr}"
    with open(screen, encoding="latin-1") as f:
        rows = f.read().split("\n")
    with open(log, encoding="latin-1", newline="") as f:
        return rows, f.read()


def test_boot_shows_banner_and_final_failure():
    rows, log = boot()
    assert rows[0] == " Core Loader Version 2.00.12 (May 20 2009)", rows[:4]
    assert rows[1].startswith(" Copyright") and rows[3] == "", rows[:4]
    text = "\n".join(rows)
    assert "Execution of 'tolvanri.lmd' failed:\nFile doesn't exist" in text, text
    assert "Boot device number is 0x80\n" in log, log
    assert "Core loader up and running!\r\n" in log, log


def test_pool_lines_follow_the_memory_size():
    for mib in (128, 64):
        _, log = boot(mem=mib)
        user = re.search(r"Available UserPoolMemory:   (\d+) bytes\r\n", log)
        low = re.search(r"Available LowPoolMemory:    (\d+) bytes \(LBlock: (\d+) bytes\)\r\n", log)
        kern = re.search(r"Available KernelPoolMemory: (\d+) bytes \(LBlock: (\d+) bytes\)\r\n", log)
        assert user and low and kern, log
        assert int(user.group(1)) > mib * 1024 * 1024 - 0x119000 - 0x300000, (mib, user.group(1))
        assert int(low.group(1)) > (639 - 288 - 1) * 1024, low.group(1)


def test_floppy_boot_drive():
    _, log = boot(boot_drive="0")
    assert "Boot device number is 0\n" in log, log


def test_hardware_monitor_probe_at_boot():
    # The simulated board has no Super I/O chip: both configuration ports answer 0xffff.
    probe = "ITE8717 = 0xffff (Expects: 0x8718)"
    for model, lines in (("HWT25", 2), ("HWT12", 0), ("SOFTWARE", 0)):
        rows, _ = boot(cfg=f"[fwldr]\r\nFirewallType={model}\r\n")
        text = "\n".join(rows)
        assert text.count(probe) == lines, (model, text)
        assert "Execution of 'tolvanri.lmd' failed:" in text, (model, text)


TESTS = [test_boot_shows_banner_and_final_failure, test_pool_lines_follow_the_memory_size,
         test_floppy_boot_drive, test_hardware_monitor_probe_at_boot]

if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run(TESTS, args.only))
