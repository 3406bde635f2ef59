#!/usr/bin/env python3
"""The crash path on the real loader in QEMU: a test module started as the firewall core fails in
one of several ways; the report shows on the screen and on COM1, crash.dmp, shutdown.txt and the
diagnostic log are on the image, the machine restarts, and the next boot runs normally. Also the
restart from the keyboard (Ctrl+Alt+Del)."""
import atexit
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import images  # noqa: E402
from qemu import Gdb, Qemu, symbol_table  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
args = None
WORK = tempfile.mkdtemp(prefix="hld-crash-")
atexit.register(shutil.rmtree, WORK, True)
CFG = ("[fwldr]\r\nShell=tolvanri.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
       "SerialConsoleBaudRate=115200\r\n")
PART = "@@1048576"
NORMAL = "crashmod: crash.dmp found, running normally"
BOOT = "Press any key to abort and load boot menu"  # the countdown of every boot, mirrored on COM1
MTOOLS = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")

EXC = r"Exception {} occurred at address 0x8:0x([0-9a-f]+)"
# action: the reason (a pattern), whether it is an exception with registers, the function named.
CASES = {
    "div": (EXC.format("0"), True, "CrashDivideByZero"),
    "ud": (EXC.format("0x6"), True, "CrashInvalidOpcode"),
    "gp": (EXC.format("0xd"), True, "CrashLoadBadSegment"),
    # The stack's overflow guard is a debug-register watch: a debug exception in the recursion.
    "stack": (EXC.format("0x1"), True, "CrashRecurse"),
    "storm": (r"Exception IRQ3-Storm, Hndlrs: 0x([0-9a-f]{8}):0x00005eed", False, "StormHandler"),
    "dump": (r"crashmod: gave up on purpose", False, None),
    "watchdog": (r"Watchdog reboot: crashmod stopped answering", False, "CrashWatchdog"),
}


def build(*parts):
    return os.path.join(args.build, *parts)


def make_image(action):
    files = {"FWCORE.LMD": build("modules", "test", "crashmod.lmd"), "FWLDR.CFG": CFG,
             "ACTION.TXT": action + "\r\n", "KEEP.TXT": "left alone\r\n"}
    return images.disk_image(args.build, WORK, files)


def mtype(img, name):
    out = subprocess.run(["mtype", "-i", img + PART, "::" + name], capture_output=True, env=MTOOLS)
    assert out.returncode == 0, f"{name} missing: {out.stderr}"
    return out.stdout.decode("latin-1")


def wait_serial(q, needle, count=1, timeout=60):
    deadline = time.monotonic() + timeout
    while q.serial().count(needle) < count:
        assert time.monotonic() < deadline, f"COM1 never showed {needle!r} {count}x:\n{q.serial()[-3000:]}"
        time.sleep(0.2)


def run_case(action):
    reason, registers, function = CASES[action]
    img = make_image(action)
    elf = build("dist", "haldrune.elf")
    restart = symbol_table(elf)["RestartMachine(bool)"]
    q = Qemu(img, gdb=True, reboot=True)
    try:
        g = Gdb(q.gdb_port)
        g.sock.settimeout(90)
        g.interrupt()
        assert g.command(f"Z0,{restart:x},1") == "OK"
        # Stopped on the way to the restart: the report is on the screen now.
        stop = g.command("c")
        assert stop.startswith("T") or stop.startswith("S"), stop
        screen = "\n".join(q.screen_rows(50))
        serial_at_crash = q.serial()
        assert g.command(f"z0,{restart:x},1") == "OK"
        g._send("c")
        wait_serial(q, NORMAL, timeout=60)
        serial = q.serial()
    finally:
        q.close()
    # Two boots: the crash and the one after the restart.
    assert serial.count(BOOT) >= 2, serial
    assert serial.count("crashmod: action " + action) == 1, serial

    dump = mtype(img, "CRASH.DMP")
    shutdown = mtype(img, "SHUTDOWN.TXT")
    m = re.match(r"Reason: (?P<reason>" + reason + r")\r\n"
                 r"Generation date/time: (?P<stamp>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\r\n\r\n"
                 r"List of loaded PE-modules:\r\nHaldrune\(2\.00\.12\): BA:0x[0-9a-f]{8}, .*\r\n"
                 r"fwcore\(2\.0\.12\.0\): BA:0x(?P<base>[0-9a-f]{8}), EP:0x[0-9a-f]{8}, SS:0x8000, "
                 r"IS:0x(?P<size>[0-9a-f]+)\r\n\r\n"
                 r"Dump of open files:\r\nKEEP\.TXT: Drive = 0x80, Unflushed data = False\r\n", dump)
    assert m, f"{action}: crash.dmp:\n{dump}"
    assert shutdown == m.group("stamp") + ": " + m.group("reason"), shutdown
    if registers:
        eip = int(re.match(reason, m.group("reason")).group(1), 16)
        base, size = int(m.group("base"), 16), int(m.group("size"), 16)
        assert base <= eip < base + size, f"{action}: EIP {eip:#x} outside the module"
        assert re.search(r"\r\n\r\nStack dump:\r\n(([0-9a-f]{8} ){8}\r\n){32}\r\nEAX: 0x", dump), dump
        assert f"Addr 0x8:0x{eip:x}, EFLAGS: 0x" in dump, dump
    else:
        assert "EAX: 0x" not in dump, dump
    assert ("Stack dump:" in dump) == (action != "dump"), dump
    # As the operator saw it: on COM1, and on the screen (where the top has scrolled away) before the
    # restart. An explicit crash dump is not printed.
    lines = [x for x in dump.split("\r\n") if x]
    first = lines[0]
    if action not in ("dump", "watchdog"):
        assert lines[-1].rstrip() in screen, f"{action}: screen:\n{screen}"
        for line in lines:
            assert line.rstrip() in serial_at_crash, f"{action}: {line!r} not on COM1:\n{serial_at_crash[-3000:]}"
    # The diagnostic log holds the report under System.
    dcon = os.path.join(os.path.dirname(img), "dcon.bin")
    subprocess.run(["mcopy", "-n", "-i", img + PART, "::DCON.BIN", dcon], check=True, env=MTOOLS)
    out = subprocess.run([os.path.join(ROOT, "tools", "dcon-print"), dcon], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert re.search(r" System {11}" + re.escape(first), out.stdout), out.stdout
    # Nothing else on the volume suffered.
    assert mtype(img, "KEEP.TXT") == "left alone\r\n"
    part = os.path.join(os.path.dirname(img), "part.img")
    subprocess.run(["dd", f"if={img}", f"of={part}", "bs=512", "skip=2048", "status=none"], check=True)
    fsck = subprocess.run(["/usr/sbin/fsck.fat", "-n", part], capture_output=True, text=True)
    assert fsck.returncode == 0, fsck.stdout + fsck.stderr
    # crash-print names the function the module failed in.
    printed = subprocess.run([os.path.join(ROOT, "tools", "crash-print"), "--elf", elf, "--module",
                              "fwcore=" + build("modules", "crashmod.dir", "crashmod.dll"), img],
                             capture_output=True, text=True)
    assert printed.returncode == 0, printed.stderr
    if function:
        assert re.search(r"fwcore!(\(anonymous namespace\)::)?" + function + r"(\(.*\))?\+0x[0-9a-f]+",
                         printed.stdout), f"{action}:\n{printed.stdout}"
    return action


def test_qemu_crash_cases():
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
        futures = {pool.submit(run_case, a): a for a in CASES}
        for f in concurrent.futures.as_completed(futures):
            try:
                f.result()
            except Exception as e:  # collect them all
                failures.append(f"{futures[f]}: {e}")
    assert not failures, "\n\n".join(failures)


def test_qemu_ctrl_alt_del_restarts():
    d = tempfile.mkdtemp(dir=WORK)
    cfg = os.path.join(d, "FWLDR.CFG")
    with open(cfg, "w", newline="") as f:
        f.write(CFG)
    img = os.path.join(d, "disk.img")
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), "--build", args.build, img, cfg],
                   check=True, capture_output=True)
    failed = "Execution of 'tolvanri.lmd' failed"
    q = Qemu(img, reboot=True)
    try:
        wait_serial(q, failed, timeout=30)
        q.monitor("sendkey ctrl-alt-delete")
        wait_serial(q, failed, count=2, timeout=30)
    finally:
        q.close()


def crash_print(*argv, stdin=None):
    return subprocess.run([os.path.join(ROOT, "tools", "crash-print"), *argv], capture_output=True, text=True,
                          input=stdin)


def scrambled(words, seed=0x5A17C3E9, step=0x01000193):
    out, key = [], seed
    for w in words:
        out.append(w ^ (~key & 0xFFFFFFFF))
        key = (key - step) & 0xFFFFFFFF
    return out


def test_crash_print_reads_a_report_file():
    elf = build("dist", "haldrune.elf")
    restart = symbol_table(elf)["RestartMachine(bool)"]
    words = [0x11111111, restart + 3, 0x22222222] + list(range(13))
    lines = [" ".join(f"{w:08x}" for w in scrambled(words)[i:i + 8]) + " " for i in range(0, len(words), 8)]
    report = ("Reason: made up\r\nGeneration date/time: 2009-05-20 12:00:00\r\n\r\n"
              "List of loaded PE-modules:\r\nHaldrune(2.00.12): BA:0x00100000, EP:0x00000000, SS:0x0, IS:0x100000\r\n"
              "\r\n\r\nStack dump:\r\n" + "\r\n".join(lines) + "\r\n\r\n")
    path = os.path.join(WORK, "crash.dmp")
    with open(path, "w", newline="") as f:
        f.write(report)
    for source, stdin in ((path, None), ("-", report)):
        out = crash_print("--elf", elf, source, stdin=stdin)
        assert out.returncode == 0, out.stderr
        assert "11111111 %08x 22222222 00000000" % (restart + 3) in out.stdout, out.stdout
        assert re.search(r"word +1 +0x%08x +Haldrune!RestartMachine\(bool\)\+0x3" % (restart + 3), out.stdout), out.stdout
    # A damaged dump line is reported; what could be read is still printed.
    with open(path, "w", newline="") as f:
        f.write(report.replace(lines[1], "zz" + lines[1][2:]))
    out = crash_print(path)
    assert out.returncode == 1 and "damaged stack dump line" in out.stderr, out


def test_crash_print_bad_input():
    d = tempfile.mkdtemp(dir=WORK)
    text = os.path.join(d, "notes.txt")
    with open(text, "w") as f:
        f.write("no report here\n")
    cfg = os.path.join(d, "FWLDR.CFG")
    with open(cfg, "w", newline="") as f:
        f.write(CFG)
    img = os.path.join(d, "disk.img")
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), "--build", args.build, img, cfg],
                   check=True, capture_output=True)
    cases = [
        ((), 2, "no crash report given"),
        (("--frobnicate", text), 2, "unknown option --frobnicate"),
        ((os.path.join(d, "missing.dmp"),), 2, "cannot read"),
        ((text,), 1, "not a crash report"),
        ((img,), 1, "no CRASH.DMP on the image"),
        (("--elf", text, img), 1, "no CRASH.DMP"),  # the image is looked at before the symbols
        (("--module",), 2, "--module needs a file"),
        ((text, text), 2, "one crash report at a time"),
    ]
    for argv, status, message in cases:
        out = crash_print(*argv)
        assert out.returncode == status and message in out.stderr, (argv, out.returncode, out.stderr)
        assert out.stdout == "", (argv, out.stdout)
    # A report with a symbol file that is none.
    report = os.path.join(d, "crash.dmp")
    with open(report, "w", newline="") as f:
        f.write("Reason: x\r\nList of loaded PE-modules:\r\n"
                "Haldrune(2.00.12): BA:0x00100000, EP:0x00000000, SS:0x0, IS:0x100000\r\n")
    out = crash_print("--elf", text, report)
    assert out.returncode == 2 and "neither an ELF file nor a PE image" in out.stderr, out
    out = crash_print("--help")
    assert out.returncode == 0 and "usage: crash-print" in out.stdout, out


TESTS = [test_qemu_crash_cases, test_qemu_ctrl_alt_del_restarts, test_crash_print_reads_a_report_file,
         test_crash_print_bad_input]

if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run(TESTS, args.only))
