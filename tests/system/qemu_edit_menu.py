#!/usr/bin/env python3
"""Item 5 of the boot menu on the real loader: brevon.cfg opened in editor.lmd, moved about in, a line
inserted, a word deleted, saved and the editor quit; the boot menu back after the countdown; the file
and localadm.log read back by mtools. From the serial terminal (pexpect, pyte) in QEMU and in
haldrune-sim, and in QEMU once more from the local keyboard (the monitor's sendkey, real navigation
keys) with the screen read from VGA text memory. Also a missing editor, a model without item 5, and a
clock that cannot be read."""
import calendar
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import qemu_menu  # noqa: E402
import qemu_modules  # noqa: E402
import menu_texts as T  # noqa: E402
from qemu import key_name  # noqa: E402
from qemu_console import COUNTDOWN, ConsoleQemu, compare_screens  # noqa: E402
from qemu_editor import wait_for  # noqa: E402
from qemu_menu import Session, boot_to_menu, expect_exact, fsck_clean, image, read_file, root_names  # noqa: E402
from sim_console import SimConsole  # noqa: E402

args = None
# The last second of a leap day: the session runs into March 1.
RTC = "2024-02-29T23:59:59"
RTC_SECONDS = calendar.timegm(time.strptime(RTC, "%Y-%m-%dT%H:%M:%S"))

ORIGINAL = b'SETTINGS\r\n  Name "gw1"\r\n  Comment "old branch office"\r\nEND\r\n'
NEW_LINE = '  Domain "example.org"'
EDITED = ['SETTINGS', '  Name "gw1"', '  Comment "branch office"', NEW_LINE, 'END']
EDITED_FILE = "".join(row + "\r\n" for row in EDITED).encode()

# The session: what each step sends from the terminal (the serial console decodes the arrows; Ctrl+R,
# Ctrl+C, Ctrl+A, Ctrl+E and Ctrl+D stand in for PgUp, PgDn, Home, End and Del) and from the local
# keyboard, and what the screen shows when the step is done.
UP, DOWN, RIGHT = b"\x1b[A", b"\x1b[B", b"\x1b[C"
STEPS = [
    ("page down", b"\x03", ["pgdn"], "Line 5/5 Col 1 INS"),
    ("page up", b"\x12", ["pgup"], "Line 1/5 Col 1 INS"),
    ("down twice and to the end", DOWN + DOWN + b"\x05", ["down", "down", "end"], "Line 3/5 Col 30 INS"),
    ("a new line", b"\r" + NEW_LINE.encode(), ["ret"] + [key_name(c) for c in NEW_LINE], "Line 4/6 Col 23 INS"),
    ("up, home, before the word", UP + b"\x01" + RIGHT * 11, ["up", "home"] + ["right"] * 11, "Line 3/6 Col 12 INS"),
    ("delete the word and its blank", b"\x04" * 4, ["delete"] * 4, '  Comment "branch office"'),
]
SAVE, QUIT = (b"\x13", "ctrl-s"), (b"\x11", "ctrl-q")


def editor_module():
    return os.path.join(args.build, "modules", "editor", "editor.lmd")


def edit_image(model="SOFTWARE"):
    return image(model, {"EDITOR.LMD": editor_module(), "BREVON.CFG": ORIGINAL})


class Qemu(qemu_menu.Qemu):
    def start(self, img):
        return ConsoleQemu(img, reboot=True, extra=["-rtc", "base=" + RTC])


class Sim(qemu_menu.Sim):
    def __init__(self, *rtc):
        self.rtc = list(rtc) or ["--rtc", RTC]

    def start(self, img):
        return SimConsole(os.path.join(args.build, "dist", "haldrune-sim"), img, extra=self.rtc)


def check_edited(rows):
    assert rows[:len(EDITED)] == EDITED and rows[len(EDITED)] == "", rows
    assert rows[24].startswith(" brevon.cfg *  Line 3/6 Col 12 INS"), rows[24]


def check_log(img, elapsed, seconds=None):
    """localadm.log holds one line: the clock when item 1 was chosen, the file's name, CR LF."""
    log = read_file(img, "LOCALADM.LOG")
    m = re.fullmatch(rb"(\d+) brevon\.cfg\r\n", log or b"")
    assert m, log
    got = int(m.group(1))
    if seconds is None:
        assert RTC_SECONDS <= got <= RTC_SECONDS + elapsed + 1, (got, RTC_SECONDS, elapsed)
    else:
        assert got == seconds, got


def check_files(img, elapsed):
    assert read_file(img, "BREVON.CFG") == EDITED_FILE, read_file(img, "BREVON.CFG")
    check_log(img, elapsed)
    assert "BREVON.$$$" not in root_names(img), root_names(img)
    fsck_clean(img)


def edit_from_the_terminal(target):
    img = edit_image()
    started = time.monotonic()
    with Session(target, img) as s:
        q = s.q
        boot_to_menu(q)
        expect_exact(q, T.main_menu())
        q.send(b"5")
        expect_exact(q, "5\r\n\n" + T.EDIT)
        target.screens(q, "edit menu")
        q.send(b"1")
        expect_exact(q, "1\r\n")
        q.expect("Loading editor.lmd")
        wait_for(q, "Line 1/5 Col 1 INS")
        target.screens(q, "editor opened")
        for what, keys, _, shows in STEPS:
            q.send(keys)
            wait_for(q, shows)
        target.screens(q, "edited")
        check_edited(q.terminal_rows())
        q.send(SAVE[0])
        wait_for(q, " Saved")
        q.send(QUIT[0])  # nothing changed since the save: no question
        # The shell command runs again, and with the core on the volume the countdown comes first.
        q.expect(COUNTDOWN)
        q.send(b"x")
        q.expect("Loading tolvanri.lmd")
        expect_exact(q, T.main_menu())
        target.screens(q, "main menu again")
    check_files(img, time.monotonic() - started)


def test_qemu_edit_on_the_local_screen():
    target = Qemu()
    img = edit_image()
    started = time.monotonic()
    with Session(target, img) as s:
        q = s.q
        q.wait_screen("Press any key to abort and load boot menu")
        q.sendkey("x")
        q.wait_screen(" 5. Edit firewall configuration files\n 6. User management")
        q.sendkey("5")
        q.wait_screen(" 4. URL blacklist (urlblack.dat)\n 0. Return to main menu\n\nSelect menu item:")
        q.sendkey("1")
        q.wait_screen("Line 1/5 Col 1 INS")
        for what, _, keys, shows in STEPS:
            for key in keys:
                q.sendkey(key)
            q.wait_screen(shows)
        check_edited(q.screen_rows())
        compare_screens(q, "edited on the local screen")  # COM1 mirrors it
        q.sendkey(SAVE[1])
        q.wait_screen(" Saved")
        q.sendkey(QUIT[1])
        q.wait_screen("Press any key to abort and load boot menu")
        q.sendkey("x")
        q.wait_screen(" 7. Certificate management\n\nSelect menu item:")
        compare_screens(q, "main menu again")
    check_files(img, time.monotonic() - started)


def missing_editor_and_a_model_without_item_5(target):
    img = image("SOFTWARE")
    started = time.monotonic()
    with Session(target, img) as s:
        q = s.q
        boot_to_menu(q)
        expect_exact(q, T.main_menu())
        q.send(b"5")
        expect_exact(q, "5\r\n\n" + T.EDIT)
        q.send(b"7")
        expect_exact(q, T.INVALID + T.EDIT)
        q.send(b"0")
        expect_exact(q, "0\r\n\r\n" + T.main_menu())
        q.send(b"5")
        q.expect(T.EDIT)
        # No editor.lmd: the start is refused and the main menu comes back.
        q.send(b"1")
        expect_exact(q, "1\r\n\r\n" + T.main_menu())
        target.screens(q, "after the refused start")
    check_log(img, time.monotonic() - started)
    # A restricted model lists no item 5 and refuses it.
    img = image("HWT16", {"EDITOR.LMD": editor_module()})
    with Session(target, img) as s:
        q = s.q
        boot_to_menu(q)
        expect_exact(q, T.main_menu(restricted=True))
        q.send(b"5")
        expect_exact(q, T.INVALID + T.main_menu(restricted=True))
    assert read_file(img, "LOCALADM.LOG") is None


def test_sim_without_a_clock_the_line_starts_with_0():
    img = image("SOFTWARE")
    with Session(Sim("--rtc-busy"), img) as s:
        q = s.q
        boot_to_menu(q)
        q.expect(T.SELECT)
        q.send(b"5")
        q.expect(T.EDIT)
        q.send(b"1")
        expect_exact(q, "1\r\n\r\n" + T.main_menu())
    check_log(img, 0, seconds=0)


FLOWS = [edit_from_the_terminal, missing_editor_and_a_model_without_item_5]
TESTS = [qemu_menu.named(flow, target) for target in (Qemu(), Sim()) for flow in FLOWS]
TESTS += [test_qemu_edit_on_the_local_screen, test_sim_without_a_clock_the_line_starts_with_0]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args
    qemu_menu.args = args
    sys.exit(harness.run(TESTS, args.only))
