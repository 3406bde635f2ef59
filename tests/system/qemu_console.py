#!/usr/bin/env python3
"""The VT100 serial console on the real loader in QEMU: COM1 is a socket driven with pexpect, its
bytes go through pyte (an independent VT100 emulator) and the terminal screen must equal VGA text
memory; keys from the terminal and from the monitor's sendkey reach the countdown and the warning
pause."""
import atexit
import os
import subprocess
import sys
import tempfile
import time

import pyte

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import qemu_modules  # noqa: E402
from qemu import Qemu  # noqa: E402
from qemu_modules import make_image, module  # noqa: E402
from terminal import SerialTerminal, connect_unix  # noqa: E402

args = None
CFG = ("[fwldr]\r\nShell=tolvanri.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
       "SerialConsoleBaudRate=115200\r\n")
COUNTDOWN = "Starting core in 4 seconds.\r\nPress any key to abort and load boot menu"
CORE_TEXT = "fwcore: firewall core stand-in running"
SHELL_TEXT = "tolvanri: argc=0"
MONITOR_WARNING = "Warning: Failed to initialize serial monitor support. Verify that the"


class ConsoleQemu(SerialTerminal, Qemu):
    """Qemu with COM1 on a Unix socket that QEMU waits for, so that no byte is lost."""

    def __init__(self, image, reboot=False, extra=()):  # the parent's command line has COM1 on a file
        self.dir = tempfile.mkdtemp(prefix="hld-qcon-")
        self.monitor_path = os.path.join(self.dir, "mon.sock")
        serial_path = os.path.join(self.dir, "com1.sock")
        cmd = ["qemu-system-i386", "-m", "128", "-display", "none", *([] if reboot else ["-no-reboot"]),
               "-drive", f"file={image},format=raw,if=ide", "-boot", "c",
               "-chardev", f"socket,id=com1,path={serial_path},server=on,wait=on",
               "-serial", "chardev:com1",
               "-monitor", f"unix:{self.monitor_path},server,nowait", *extra]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        atexit.register(self._kill)
        com = connect_unix(serial_path, self.proc, "QEMU", self.output)
        self.mon = connect_unix(self.monitor_path, self.proc, "QEMU", self.output)
        self._read_prompt()
        self._attach_terminal(com)

    def serial(self):
        return self.received

    def close(self):
        self.com.close()
        super().close()


def terminal_text(q):
    return q.terminal_rows()


def compare_screens(q, what):
    """Terminal and VGA must agree cell by cell (characters and inverse). The VGA scrolls lazily:
    after a line feed on the last row it has not scrolled yet while the terminal has, so then the
    VGA rows 1-24 stand in terminal rows 0-23."""
    q.drain()
    vga = q.screen_rows()
    attrs = q.screen_attrs()
    term = terminal_text(q)
    normal = attrs[0]
    offset = 0
    if vga != term:
        offset = 1
        assert vga[1:] == term[:24] and term[24] == "", (
            f"{what}: terminal and VGA differ\nterminal:\n" + "\n".join(term) + "\nVGA:\n" + "\n".join(vga))
    for y in range(25 - offset):
        for x in range(80):
            cell = q.screen_term.buffer[y][x]
            vga_inverse = attrs[(y + offset) * 80 + x] >> 4 != normal >> 4
            assert cell.reverse == vga_inverse, (what, y, x, term[y], hex(attrs[(y + offset) * 80 + x]))
    return term


def core_image(cfg=CFG):
    return make_image({"FWCORE.LMD": module("fwcore"), "FWLDR.CFG": cfg})


def shell_image(core=True):
    files = {"TOLVANRI.LMD": module("chainshell"), "EDITOR.LMD": module("chainedit"),
             "PLAIN.TXT": "no module\r\n", "FWLDR.CFG": CFG}
    if core:
        files["FWCORE.LMD"] = module("fwcore")
    return make_image(files)


def next_start(q, timeout=20):
    """Which module the loader loads next: the shell (countdown stopped) or the core."""
    index = q.term.expect_exact(["Loading tolvanri.lmd", "Loading fwcore.lmd"], timeout=timeout)
    q._take()
    return ["shell", "core"][index]


def test_no_key_starts_core_and_screens_agree():
    q = ConsoleQemu(core_image())
    try:
        q.expect(COUNTDOWN)
        term = compare_screens(q, "countdown")
        assert term[0].startswith("Starting core in ") and term[1] == "Press any key to abort and load boot menu", term
        q.expect("0 seconds.     ", timeout=10)
        q.expect(CORE_TEXT, timeout=20)
        # The core then counts timer ticks for three seconds without printing: a quiet moment.
        q.expect("fwcore: start number 1\r\n", timeout=20)
        term = compare_screens(q, "core output")
        assert any(row.startswith("Loading fwcore.lmd") for row in term), term
        q.expect("fwcore: returning to the loader", timeout=20)
        # The second countdown follows the core's return: the screen was cleared again.
        q.expect("Press any key to abort and load boot menu", timeout=20)
        term = compare_screens(q, "second countdown")
        assert CORE_TEXT not in "\n".join(term), term
    finally:
        q.close()


def test_scrolling_module_output_and_final_failure_agree():
    q = ConsoleQemu(shell_image(core=False))
    try:
        q.expect("tolvanri: argc=10", timeout=60)
        q.expect("tolvanri: chain done", timeout=60)
        q.expect("File doesn't exist", timeout=30)
        term = compare_screens(q, "final failure")
        text = "\n".join(term)
        assert "Execution of 'tolvanri.lmd' failed:\nFile doesn't exist" in text, text
        assert "tolvanri: [0] stage4" in q.serial()
        # More lines were printed since the last clear than the screen holds: it scrolled.
        replay = pyte.HistoryScreen(80, 25, history=100)
        replay.set_mode(pyte.modes.LNM)
        pyte.Stream(replay).feed(q.serial().rsplit("\x1b[2J", 1)[-1])
        assert len(replay.history.top) > 0, term
    finally:
        q.close()


# Keys from the terminal that stop the countdown: each is one key (or Esc after its time-out).
SERIAL_KEYS = [b"x", b"\r", b"\x08", b"\x1b[A", b"\x1b[5B", b"\x1bD", b"\x1b"]
# Escape sequences the parser drops: the countdown runs out and the core starts.
DROPPED = [b"\x1bx", b"\x1bOA"]


def test_terminal_keys_stop_the_countdown():
    for key in SERIAL_KEYS:
        q = ConsoleQemu(shell_image())
        try:
            q.expect(COUNTDOWN)
            q.send(key)
            assert next_start(q) == "shell", (key, q.serial()[-400:])
            assert "0 seconds." not in q.serial(), (key, q.serial())
            q.expect(SHELL_TEXT)
        finally:
            q.close()


def test_dropped_sequences_leave_the_countdown_running():
    for seq in DROPPED:
        q = ConsoleQemu(shell_image())
        try:
            q.expect(COUNTDOWN)
            q.send(seq)
            assert next_start(q) == "core", (seq, q.serial()[-400:])
            assert "0 seconds.     " in q.serial()
        finally:
            q.close()


def test_sendkey_stops_the_countdown_and_the_terminal_stops_the_next():
    q = ConsoleQemu(shell_image())
    try:
        q.expect(COUNTDOWN)
        q.monitor("sendkey a")
        assert next_start(q) == "shell", q.serial()[-400:]
        q.expect("editor: [1] brevon.cfg")
        # The editor's return runs the shell again, after a new countdown: stop it from the terminal.
        q.expect(COUNTDOWN)
        q.send(b"q")
        assert next_start(q) == "shell", q.serial()[-400:]
        q.expect("tolvanri: [0] -ff")
        assert CORE_TEXT not in q.serial()
    finally:
        q.close()


WARNING_SECONDS = "The initializing process will continue in %d seconds,"


def warning_pause(key_action):
    cfg = CFG + "SerialMonitor=TRUE\r\n"
    q = ConsoleQemu(core_image(cfg))
    try:
        q.expect(MONITOR_WARNING, timeout=30)
        q.expect(WARNING_SECONDS % 8, timeout=10)
        pressed = time.monotonic()
        key_action(q)
        q.expect(COUNTDOWN, timeout=10)
        waited = time.monotonic() - pressed
        # Cut short: the countdown follows at once instead of after seven more seconds.
        assert waited < 3, waited
        tail = q.serial().split(WARNING_SECONDS % 8, 1)[1]
        assert WARNING_SECONDS % 1 not in tail and WARNING_SECONDS % 0 not in tail, tail
    finally:
        q.close()


def test_warning_pause_counts_down_and_a_terminal_key_cuts_it_short():
    warning_pause(lambda q: q.send(b" "))


def test_warning_pause_is_cut_short_by_sendkey():
    warning_pause(lambda q: q.monitor("sendkey ret"))


TESTS = [test_no_key_starts_core_and_screens_agree,
         test_scrolling_module_output_and_final_failure_agree,
         test_terminal_keys_stop_the_countdown,
         test_dropped_sequences_leave_the_countdown_running,
         test_sendkey_stops_the_countdown_and_the_terminal_stops_the_next,
         test_warning_pause_counts_down_and_a_terminal_key_cuts_it_short,
         test_warning_pause_is_cut_short_by_sendkey]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args  # its image helpers read the build folder from there
    sys.exit(harness.run(TESTS, args.only))
