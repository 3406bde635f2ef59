#!/usr/bin/env python3
"""Module execution on the real loader: the firewall core stand-in started after the countdown and
again by the shell loop, and an FwLdr_Exec chain of test modules, in QEMU and in haldrune-sim."""
import atexit
import hashlib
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
from qemu import Qemu  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
args = None
WORK = tempfile.mkdtemp(prefix="hld-mod-")
atexit.register(shutil.rmtree, WORK, True)
CFG = "[fwldr]\r\nShell=tolvanri.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\nSerialConsoleBaudRate=115200\r\n"


def module(name):
    sub = "fwcore" if name == "fwcore" else "test"
    return os.path.join(args.build, "modules", sub, name + ".lmd")


def make_image(files):
    return images.disk_image(args.build, WORK, files)


def core_image():
    return make_image({"FWCORE.LMD": module("fwcore"), "FWLDR.CFG": CFG})


def corrupt_core_image():
    """The core's container with its compressed stream damaged, and the core stand-in as the shell."""
    with open(module("fwcore"), "rb") as f:
        data = bytearray(f.read())
    header = int.from_bytes(data[8:12], "big")
    middle = header + (len(data) - header) // 2
    data[middle:middle + 64] = b"\x55" * 64
    bad = os.path.join(tempfile.mkdtemp(dir=WORK), "bad.bin")
    with open(bad, "wb") as f:
        f.write(data)
    return make_image({"FWCORE.LMD": bad, "TOLVANRI.LMD": module("fwcore"), "FWLDR.CFG": CFG})


FAILED_CORE = "Failed to execute 'fwcore.lmd', falling back on default shell"


def dcon_lines(img):
    dcon = os.path.join(tempfile.mkdtemp(dir=WORK), "dcon.bin")
    subprocess.run(["mcopy", "-n", "-i", img + "@@1048576", "::DCON.BIN", dcon], check=True)
    out = subprocess.run([os.path.join(ROOT, "tools", "dcon-print"), dcon], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def chain_image():
    return make_image({"TOLVANRI.LMD": module("chainshell"), "EDITOR.LMD": module("chainedit"),
                       "PLAIN.TXT": "no module\r\n", "FWLDR.CFG": CFG})


USER_SALT = bytes([0x3c, 0xc3])
USER_LINES = ["usertest: protection 1", "usertest: current before login 0", "usertest: login with a wrong password 0 error 57",
              "usertest: current after the wrong one 0", "usertest: login with the correct password 1",
              "usertest: current user administrator uid 0", "usertest: logout 1", "usertest: current after logout 0",
              "usertest: change password 1", "usertest: old password 0 error 57", "usertest: new password 1",
              "usertest: protection after the change 1", "usertest: done",
              "Execution of 'usertest.lmd' failed:", "File doesn't exist"]


def user_image():
    digest = USER_SALT.hex() + hashlib.md5(USER_SALT + b"Rt-9931").hexdigest()
    passwd = "operator:7:MD5::ops\nadministrator:0:MD5:" + digest + ":\n"
    cfg = CFG.replace("tolvanri.lmd", "usertest.lmd")
    return make_image({"USERTEST.LMD": module("usertest"), "PASSWD": passwd, "FWLDR.CFG": cfg})


def check_users(text, img):
    """The module's report in order, no password on the screen, and the passwd it left behind."""
    at = 0
    for needle in USER_LINES:
        found = text.find(needle, at)
        assert found >= 0, f"{needle!r} missing after offset {at}:\n{text}"
        at = found + len(needle)
    assert "Rt-9931" not in text and "Chg-4417" not in text, text
    out = subprocess.run(["mtype", "-i", img + "@@1048576", "::PASSWD"], capture_output=True, text=True)
    lines = out.stdout.split("\n")
    assert lines[0] == "operator:7:MD5::ops" and lines[2] == "", out.stdout
    m = re.fullmatch(r"administrator:0:MD5:([0-9a-f]{4})([0-9a-f]{32}):", lines[1])
    assert m, out.stdout
    assert hashlib.md5(bytes.fromhex(m.group(1)) + b"Chg-4417").hexdigest() == m.group(2), out.stdout
    assert m.group(2) not in text, text
    names = subprocess.run(["mdir", "-b", "-i", img + "@@1048576", "::"], capture_output=True, text=True).stdout
    assert "PASSWD.TMP" not in names and "USERTEST.LMD" not in names, names


def read_cfg(img):
    out = subprocess.run(["mtype", "-i", img + "@@1048576", "::FWLDR.CFG"], capture_output=True, text=True)
    return out.stdout


def check_chain(text):
    """What the chain shows, in order, on a log of everything printed."""
    order = ["tolvanri: argc=0", "editor: argc=2", "editor: [0] -ff", "editor: [1] brevon.cfg",
             "tolvanri: argc=1", "tolvanri: [0] -ff", "tolvanri: exec plain.txt returned 0 error 41",
             "tolvanri: at-exit callback",
             "Failed to execute 'plain.txt', falling back on default shell", "Reason: ",
             "tolvanri: argc=10", "tolvanri: [9] i", "tolvanri: argc=1", "tolvanri: [0] stage4",
             "tolvanri: chain done", "Execution of 'tolvanri.lmd' failed:", "File doesn't exist"]
    at = 0
    for needle in order:
        found = text.find(needle, at)
        assert found >= 0, f"{needle!r} missing after offset {at}:\n{text}"
        at = found + len(needle)
    assert text.count("tolvanri: at-exit callback") == 1, text
    assert " j" not in text[text.find("tolvanri: argc=10"):text.find("stage4")], "eleventh word passed on"
    frees = re.findall(r"tolvanri: free=(\d+)", text)
    assert len(frees) >= 4 and len(set(frees)) == 1, f"user pool not back at its start value: {frees}"


def test_qemu_core_runs_and_restarts():
    q = Qemu(core_image())
    try:
        q.wait_screen("fwcore: firewall core stand-in running", timeout=30)
        rows, attrs = q.screen_rows(), q.screen_attrs()
        r = next(i for i, row in enumerate(rows) if "Loading fwcore.lmd" in row)
        line = attrs[r * 80:(r + 1) * 80]
        bar = line[22:42]
        assert len(set(bar)) == 1 and bar[0] != line[0] and line[42] == line[0], (rows[r], line)
        q.wait_screen("fwcore: start number 2", timeout=40)
        q.wait_screen("fwcore: free high memory at the last start", timeout=10)
        text = "\n".join(q.screen_rows())
        now = re.search(r"fwcore: free high memory (\d+)", text).group(1)
        last = re.search(r"at the last start (\d+)", text).group(1)
        assert now == last, text
        serial = q.serial()
        assert serial.count("fwcore: returning to the loader") >= 1, serial
        assert re.search(r"fwcore: counted (\d+) timer ticks, seconds 3", serial), serial
        assert "fwcore: shell setting tolvanri.lmd" in serial, serial
    finally:
        q.close()


def test_qemu_exec_chain():
    q = Qemu(chain_image())
    try:
        q.wait_screen("File doesn't exist", timeout=60)
        check_chain(q.serial().replace("\r", ""))
    finally:
        q.close()


def sim(img, timeout):
    d = tempfile.mkdtemp(dir=WORK)
    screen = os.path.join(d, "screen.txt")
    cmd = [os.path.join(args.build, "dist", "haldrune-sim"), "--disk", img, "--quiet", "--exit-on-halt",
           "--timeout", str(timeout), "--dump-screen", screen, "--dump-sysmsg", os.path.join(d, "sysmsg.txt")]
    subprocess.run(cmd, capture_output=True, timeout=timeout + 60)
    with open(screen, encoding="latin-1") as f:
        return f.read()


def test_sim_exec_chain():
    text = sim(chain_image(), 60)
    # The fall-back cleared the screen; its message has scrolled away below the pause that held it.
    for needle in ["The initializing process will continue in 0 seconds,\npress any key to continue without waiting.\n\n"
                   "Loading tolvanri.lmd",
                   "tolvanri: argc=10", "tolvanri: [0] stage4", "tolvanri: chain done",
                   "Execution of 'tolvanri.lmd' failed:\nFile doesn't exist"]:
        assert needle in text, (needle, text)
    frees = re.findall(r"tolvanri: free=(\d+)", text)
    assert len(frees) == 2 and frees[0] == frees[1], text


def test_qemu_login():
    img = user_image()
    q = Qemu(img)
    try:
        q.wait_screen("File doesn't exist", timeout=60)
        check_users(q.serial().replace("\r", ""), img)
        check_users("\n".join(q.screen_rows()), img)
    finally:
        q.close()


def test_sim_login():
    img = user_image()
    check_users(sim(img, 30), img)


def test_sim_core_starts_again():
    img = core_image()
    sim(img, 30)
    cfg = read_cfg(img)
    starts = re.search(r"Starts=(\d+)", cfg)
    assert starts and int(starts.group(1)) >= 2, cfg


def test_qemu_diagnostic_log_survives_two_boots():
    img = core_image()
    for boot in (1, 2):
        q = Qemu(img, extra=["-rtc", f"base=2009-05-2{boot}T12:00:00"])
        try:
            # The log is saved to dcon.bin after every module run.
            q.wait_screen("fwcore: start number", timeout=40)
            deadline = time.monotonic() + 30
            while "fwcore: returning to the loader" not in q.serial():
                assert time.monotonic() < deadline, q.serial()
                time.sleep(0.2)
            time.sleep(1)
        finally:
            q.close()
    dcon = os.path.join(os.path.dirname(img), "dcon.bin")
    subprocess.run(["mcopy", "-n", "-i", img + "@@1048576", "::DCON.BIN", dcon], check=True)
    out = subprocess.run([os.path.join(ROOT, "tools", "dcon-print"), dcon], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    booted = [line for line in out.stdout.splitlines() if "Booted core loader v2.00.12 (May 20 2009)" in line]
    assert len(booted) == 2, out.stdout
    assert "2009-05-21" in booted[0] and "2009-05-22" in booted[1], booted
    assert "Firewall core stand-in started" in out.stdout, out.stdout


def test_qemu_corrupt_core_reaches_the_shell():
    """A core that cannot start: the reason stays on the screen while the shell (here the core stand-in
    under the shell's name) runs below it, COM1 shows it too, and the diagnostic log has it."""
    img = corrupt_core_image()
    q = Qemu(img)
    try:
        q.wait_screen(FAILED_CORE, timeout=30)
        time.sleep(3)
        rows = q.screen_rows()
        assert any(FAILED_CORE in row for row in rows), rows
        q.wait_screen("fwcore: firewall core stand-in running", timeout=30)
        rows = q.screen_rows()
        failed = next(i for i, row in enumerate(rows) if FAILED_CORE in row)
        assert rows[failed + 1].startswith("Reason: ") and len(rows[failed + 1]) > len("Reason: "), rows
        reason = rows[failed + 1][len("Reason: "):].rstrip()
        running = next(i for i, row in enumerate(rows) if "fwcore: firewall core stand-in running" in row)
        assert running > failed, rows
        # The terminal gets the same lines (its line ends are ESC E).
        serial = q.serial()
        at = serial.find(FAILED_CORE)
        assert at >= 0 and serial.find("Reason: " + reason, at) > at, serial
        assert serial.find("Loading tolvanri.lmd", at) > at, serial
        # The shell's own log entry is saved when it ends.
        deadline = time.monotonic() + 30
        while "fwcore: returning to the loader" not in q.serial():
            assert time.monotonic() < deadline, q.serial()
            time.sleep(0.2)
        time.sleep(1)
    finally:
        q.close()
    lines = dcon_lines(img)
    logged = [line for line in lines if FAILED_CORE + ": " + reason in line]
    assert logged, lines
    assert any("Firewall core stand-in started" in line for line in lines), lines


def test_sim_corrupt_core_reaches_the_shell():
    """The same in the simulator: 26 s lets the shell run once and end in the second failure's pause."""
    img = corrupt_core_image()
    text = sim(img, 26)
    assert FAILED_CORE + "\nReason: " in text, text
    assert "The initializing process will continue in" in text, text
    starts = re.search(r"Starts=(\d+)", read_cfg(img))
    assert starts and int(starts.group(1)) == 1, read_cfg(img)
    lines = dcon_lines(img)
    assert sum(FAILED_CORE in line for line in lines) == 2, lines
    assert any("Firewall core stand-in started" in line for line in lines), lines


TESTS = [test_qemu_corrupt_core_reaches_the_shell, test_sim_corrupt_core_reaches_the_shell, test_qemu_core_runs_and_restarts,
         test_qemu_diagnostic_log_survives_two_boots, test_qemu_exec_chain, test_sim_exec_chain, test_sim_core_starts_again,
         test_qemu_login, test_sim_login]

if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run(TESTS, args.only))
