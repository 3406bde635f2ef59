#!/usr/bin/env python3
"""The boot menu's front-panel menu in haldrune-sim with the real loader, for each keypad model: the
countdown interrupted from the keypad, every entry walked with the LCD read after each tap, a long
press counted once, the factory reset and the configuration restore chosen on the keypad alone, and
the volume read back by mtools and fsck.fat afterwards; then COM1 and the keypad driving one menu."""
import os
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import qemu_modules  # noqa: E402
from panel import Panel  # noqa: E402
import menu_texts as T  # noqa: E402
from qemu_menu import expect_exact, fsck_clean, read_file as mtype  # noqa: E402
from qemu_console import CORE_TEXT  # noqa: E402
from sim_console import SimConsole  # noqa: E402

args = None
MODELS = ("HWT12", "HWT13", "HWT26", "HWT27")
ENTRIES = [
    ("<  Start Firewall  >", ""),
    ("<  Reset Firewall  >", ""),
    ("   Reset Firewall", "<       NO         >"),
    ("   Reset Firewall", "<       YES        >"),
    ("<  Restore Config  >", ""),
    ("   Restore Config", "<       NO         >"),
    ("   Restore Config", "<       YES        >"),
]
# A walk through every entry and every move between them, as (button, entry reached).
WALK = [("up", 0), ("right", 1), ("up", 1), ("down", 2), ("left", 3), ("right", 2), ("up", 1),
        ("down", 2), ("right", 3), ("left", 2), ("down", 1), ("down", 2), ("left", 3), ("up", 1),
        ("right", 4), ("up", 4), ("down", 5), ("left", 6), ("right", 5), ("up", 4), ("down", 5),
        ("right", 6), ("left", 5), ("down", 4), ("down", 5), ("left", 6), ("up", 4), ("right", 0),
        ("left", 4), ("left", 1), ("left", 0)]
# The configuration and state files the factory reset deletes, present before it.
STATE = {"FWCORE.CFG": "core settings\r\n", "PASSWD": "alice:0:MD5::\n", "CERTDB.DAT": "certs",
         "LEASE.DAT": "leases\r\n", "IDPSIGS.DAT": "signatures", "HACFG.TMP": "ha"}
FACTORY = {"fwldr.cfg": None, "core.cfg": b"<factory elements/>\r\n", "fwcore.cfg": b"factory core\r\n"}


def cfg(model, note=""):
    return f"[fwldr]\r\nFirewallType={model}\r\nSerialConsole=FALSE\r\n{note}".encode()


def factory_archive(model):
    work = tempfile.mkdtemp(dir=qemu_modules.WORK)
    for name, content in FACTORY.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(content if content is not None else cfg(model, ";factory\r\n"))
    tar = os.path.join(work, "factory.def")
    subprocess.run(["tar", "--format=ustar", "-cf", tar, "-C", work, *FACTORY], check=True)
    with open(tar, "rb") as f:
        return f.read()


class LcdMenu:
    """The keypad menu as the front panel shows it, through the simulator's panel control."""

    def __init__(self, panel, model):
        self.panel, self.model = panel, model
        self.at = None  # the entry the LCD shows

    def shows(self, line1, line2, timeout=20.0):
        """Waits until the LCD shows the two lines, drawn in full (display on), and returns it."""
        want = (line1.ljust(20), line2.ljust(20))
        try:
            return self.panel.wait_for(lambda s: (s.line1, s.line2) == want and s.display, timeout=timeout)
        except AssertionError as e:
            raise AssertionError(f"{self.model}: wanted {want}: {e}") from None

    def entry(self, index):
        self.at = index
        return self.shows(*ENTRIES[index])

    def step(self, button, index, hold=0.25):
        # The menu is back at the keypad a moment after the LCD is drawn; a release that falls into the
        # drawing is unseen, so the same button pressed again at once would read as still held.
        time.sleep(0.2)
        if index != self.at:
            self.panel.tap(button, hold)
        else:
            # The same entry drawn again: the display goes off while the lines are written.
            self.panel.press(button)
            self.panel.wait_for(lambda s: not s.display, timeout=20, interval=0.01)
            time.sleep(max(0.0, hold - 0.01))
            self.panel.release()
        self.entry(index)

    def to_menu(self):
        """From power-on to the keypad menu: the countdown, interrupted by a press of the keypad."""
        self.panel.wait_for(lambda s: s.line1.startswith("Press keypad to"), timeout=30)
        self.panel.tap("up", 0.5)
        self.entry(0)
        assert self.panel.lcd().backlight, self.model


class Board(LcdMenu):
    """haldrune-sim with the model's front panel, its control socket connected."""

    def __init__(self, model, files):
        self.img = qemu_modules.make_image(files)
        sock = os.path.join(tempfile.mkdtemp(dir=qemu_modules.WORK), "panel.sock")
        self.proc = subprocess.Popen([os.path.join(args.build, "dist", "haldrune-sim"), "--quiet", "--disk",
                                      self.img, "--board", model, "--panel", sock, "--timeout", "600"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        super().__init__(Panel(sock), model)

    def stop(self):
        """Ends the simulator; the image is then complete on the host."""
        self.panel.close()
        self.proc.terminate()
        self.proc.wait(10)


def image_files(model):
    files = {"FWCORE.LMD": qemu_modules.module("fwcore"),
             "TOLVANRI.LMD": os.path.join(args.build, "menu", "tolvanri.lmd"),
             "FWLDR.CFG": cfg(model), "FACTORY.DEF": factory_archive(model), "KEEP.TXT": "keep\r\n",
             "CORE.CFG": "<old elements/>\r\n"}
    files.update(STATE)
    return files


def walk_and_reset(model):
    files = image_files(model)
    board = Board(model, files)
    try:
        board.to_menu()
        for button, index in WALK:
            board.step(button, index)
        # A press held for a second moves one entry, not several.
        board.step("right", 1, hold=1.0)
        time.sleep(0.5)
        board.entry(1)
        board.step("left", 0)
        # Right, Down, Right, Down: the reset's YES entry, confirmed.
        for button, index in (("right", 1), ("down", 2), ("right", 3)):
            board.step(button, index)
        board.panel.tap("down")
        board.shows("Resetting to Factory", "Defaults... DONE", timeout=30)
        time.sleep(3)  # the pause is over; the LCD keeps the result until the next key
        board.shows("Resetting to Factory", "Defaults... DONE", timeout=1)
        board.step("up", 1)
    finally:
        board.stop()
    img = board.img
    for name, content in FACTORY.items():
        want = content if content is not None else cfg(model, ";factory\r\n")
        assert mtype(img, name) == want, (model, name, mtype(img, name))
    for name in STATE:
        if name.lower() not in FACTORY:
            assert mtype(img, name) is None, (model, name)
    assert mtype(img, "KEEP.TXT") == b"keep\r\n", model
    assert mtype(img, "FACTORY.DEF") == files["FACTORY.DEF"], model
    fsck_clean(img)
    return model


def test_every_entry_and_the_factory_reset_per_model():
    with ThreadPoolExecutor(len(MODELS)) as pool:
        assert sorted(pool.map(walk_and_reset, MODELS)) == sorted(MODELS)


def test_configuration_restore_from_the_keypad():
    model = "HWT26"
    board = Board(model, image_files(model))
    try:
        board.to_menu()
        for button, index in (("left", 4), ("down", 5), ("left", 6)):
            board.step(button, index)
        board.panel.tap("down")
        board.shows("Resetting config to", "Defaults... DONE", timeout=30)
        # The restore puts the menu back on its first entry once the pause is over.
        board.entry(0)
    finally:
        board.stop()
    img = board.img
    assert mtype(img, "CORE.CFG") == FACTORY["core.cfg"]
    for name, content in STATE.items():
        assert mtype(img, name) == content.encode(), name
    assert mtype(img, "FWLDR.CFG") == cfg(model)
    fsck_clean(img)


def test_firewall_start_from_the_keypad():
    model = "HWT13"
    board = Board(model, image_files(model))
    try:
        board.to_menu()
        time.sleep(0.2)
        board.panel.tap("down")
        # The core runs, returns, and the loader counts down again.
        board.panel.wait_for(lambda s: s.line1.startswith("Press keypad to"), timeout=60)
    finally:
        board.stop()
    # The loader saved the diagnostic log after the core's run.
    lines = qemu_modules.dcon_lines(board.img)
    assert any("Firewall core stand-in started" in line for line in lines), lines


def test_console_and_keypad_together():
    """COM1 and the keypad on one menu: a console key during the keypad wait is a menu choice, every
    keypad move prints the menu again, and the keypad's restore and firewall start show on COM1."""
    model = "HWT12"
    files = image_files(model)
    files["FWLDR.CFG"] = cfg(model).replace(b"SerialConsole=FALSE\r\n", b"SerialConsole=TRUE\r\n"
                                            b"SerialConsoleComPort=COM1\r\nSerialConsoleBaudRate=115200\r\n")
    img = qemu_modules.make_image(files)
    work = tempfile.mkdtemp(dir=qemu_modules.WORK)
    sock = os.path.join(work, "panel.sock")
    menu = T.main_menu(restricted=True)
    q = SimConsole(os.path.join(args.build, "dist", "haldrune-sim"), img, ["--board", model, "--panel", sock])
    try:
        with Panel(sock) as panel:
            board = LcdMenu(panel, model)
            board.to_menu()
            expect_exact(q, menu)
            q.send(b"9")
            expect_exact(q, T.INVALID + menu)
            board.step("right", 1)
            expect_exact(q, menu)
            q.send(b"3")
            expect_exact(q, "3\r\n\r\nThis operation will reset this units config to factory defaults.\r\n"
                            "Are you sure you want to continue? (Y/N) ")
            q.send(b"n")
            expect_exact(q, "N\r\nOperation aborted!\r\n" + menu)
            board.step("right", 4)
            board.step("down", 5)
            board.step("left", 6)
            time.sleep(0.2)
            panel.tap("down")
            expect_exact(q, "Resetting config to Factory Defaults... DONE\r\n")
            board.entry(0)
            expect_exact(q, menu)
            time.sleep(0.2)
            panel.tap("down")
            q.expect(CORE_TEXT)
    finally:
        q.close()
    assert mtype(img, "CORE.CFG") == FACTORY["core.cfg"]
    assert mtype(img, "FWCORE.CFG") == STATE["FWCORE.CFG"].encode()


TESTS = [test_every_entry_and_the_factory_reset_per_model, test_configuration_restore_from_the_keypad,
         test_firewall_start_from_the_keypad, test_console_and_keypad_together]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args
    sys.exit(harness.run(TESTS, args.only))
