#!/usr/bin/env python3
"""Debugging a module with its symbols: GDB attached to QEMU's stub with the project's GDB script
loaded stops at a breakpoint on a module's function by name and shows its source line."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import images  # noqa: E402
from qemu import Qemu  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
args = None
WORK = tempfile.mkdtemp(prefix="hld-gdb-")
atexit.register(shutil.rmtree, WORK, True)


def image():
    files = {"CRASHMOD.LMD": os.path.join(args.build, "modules", "test", "crashmod.lmd"), "ACTION.TXT": "div\r\n",
             "FWLDR.CFG": "[fwldr]\r\nShell=crashmod.lmd\r\n"}
    return images.disk_image(args.build, WORK, files)


def gdb(port, commands):
    elf = os.path.join(args.build, "dist", "haldrune.elf")
    cmd = ["gdb", "-batch", "-nx", elf, "-ex", f"target remote 127.0.0.1:{port}",
           "-x", os.path.join(ROOT, "tools", "gdb", "haldrune.py")]
    for c in commands:
        cmd += ["-ex", c]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120)


def test_breakpoint_in_a_module_by_name():
    q = Qemu(image(), gdb=True, extra=["-S"])
    try:
        out = gdb(q.gdb_port, ["haldrune-modules auto", "break CrashDivideByZero", "continue",
                               "info symbol $pc", "haldrune-modules", "kill"])
    finally:
        q.close()
    text = out.stdout + out.stderr
    assert "haldrune: crashmod.lmd at 0x" in text and "symbols from" in text, text
    # The stop names the function with its source file and line, and shows that line.
    assert "CrashDivideByZero" in text and "crashmod.cpp:" in text, text
    assert "return value / g_divisor;" in text, text
    assert "CrashDivideByZero in section .text" in text, text


def test_run_prints_the_debugger_command():
    out = subprocess.run([os.path.join(ROOT, "scripts", "run"), "--gdb", "--print-gdb"], capture_output=True,
                         text=True, timeout=600, env=dict(os.environ, BUILD_DIR=args.build))
    assert out.returncode == 0, out.stderr
    line = out.stdout.strip().splitlines()[-1]
    assert line.startswith("gdb ") and "target remote :1234" in line, line
    assert "tools/gdb/haldrune.py" in line and "haldrune-modules auto" in line, line


TESTS = [test_breakpoint_in_a_module_by_name, test_run_prints_the_debugger_command]

if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run(TESTS, args.only))
