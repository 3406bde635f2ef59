#!/usr/bin/env python3
"""editor.lmd on the real loader in QEMU, driven from the serial terminal (COM1, pexpect, pyte): the
exec chain's shell starts it on brevon.cfg; a line is inserted, saved and the editor quit. The
terminal must match VGA text memory, and mtools must read the new file with its CR LF ends, no
temporary file left, and fsck.fat must find the volume clean."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import qemu_modules  # noqa: E402
from qemu_console import CFG, ConsoleQemu, compare_screens, terminal_text  # noqa: E402
from qemu_menu import fsck_clean, read_file, root_names  # noqa: E402
import qemu_menu  # noqa: E402

args = None
DOWN, END = b"\x1b[B", b"\x05"  # End is Ctrl+E: the serial console decodes only the arrows
ORIGINAL = b"first line\r\nsecond line\r\n"


def editor_image(text):
    return qemu_modules.make_image({
        "TOLVANRI.LMD": qemu_modules.module("chainshell"),
        "EDITOR.LMD": os.path.join(args.build, "modules", "editor", "editor.lmd"),
        "PLAIN.TXT": "no module\r\n", "BREVON.CFG": text, "FWLDR.CFG": CFG})


def wait_for(q, text, timeout=30):
    """Waits until the terminal screen shows text: a redraw sends only the changed cells, so the
    status line never crosses the wire whole."""
    deadline = time.monotonic() + timeout
    while True:
        q.drain(quiet=0.2)
        screen = "\n".join(terminal_text(q))
        if text in screen:
            return
        assert time.monotonic() < deadline, f"the terminal never showed {text!r}:\n{screen}"


def wait_serial(q, text, timeout=30):
    deadline = time.monotonic() + timeout
    while text not in q.serial():
        assert time.monotonic() < deadline, f"COM1 never showed {text!r}: {q.serial()[-600:]!r}"
        q.drain(quiet=0.2)


def start_editor(q):
    """Without a core the shell starts at once, and it starts the editor."""
    q.expect("Loading editor.lmd")
    wait_for(q, "Line 1/3 Col 1 INS")


def test_insert_a_line_save_and_quit():
    img = editor_image(ORIGINAL)
    q = ConsoleQemu(img)
    try:
        start_editor(q)
        term = compare_screens(q, "opened")
        assert term[0] == "first line" and term[1] == "second line", term
        # A blank between two words goes out with them rather than costing a cursor move.
        assert "\x1b[1;1Hfirst line\x1b[2;1Hsecond line\x1b[" in q.serial(), q.serial()[-400:]
        assert term[24].startswith(" brevon.cfg    Line 1/3 Col 1 INS"), term[24]
        q.send(DOWN + b"inserted line\r")
        wait_for(q, "Line 3/4 Col 1 ")
        term = compare_screens(q, "edited")
        assert term[:3] == ["first line", "inserted line", "second line"], term
        assert term[24].startswith(" brevon.cfg *  Line 3/4"), term[24]
        q.send(b"\x13")  # Ctrl+S
        wait_for(q, " Saved")
        q.send(b"\x11")  # Ctrl+Q: nothing changed since the save, so no question
        wait_serial(q, "tolvanri: [0] -ff")  # the shell again: the editor has ended
    finally:
        q.close()
    assert read_file(img, "BREVON.CFG") == b"first line\r\ninserted line\r\nsecond line\r\n"
    assert "BREVON.$$$" not in root_names(img), root_names(img)
    fsck_clean(img)


def test_quit_without_saving_keeps_the_file():
    img = editor_image(ORIGINAL)
    q = ConsoleQemu(img)
    try:
        start_editor(q)
        q.send(END + b" changed")
        wait_for(q, "Line 1/3 Col 19 ")
        q.send(b"\x11")
        wait_for(q, "Text changed. Save it?")
        compare_screens(q, "question")
        q.send(b"n")
        wait_serial(q, "tolvanri: [0] -ff")  # the shell again: the editor has ended
    finally:
        q.close()
    assert read_file(img, "BREVON.CFG") == ORIGINAL


TESTS = [test_insert_a_line_save_and_quit, test_quit_without_saving_keeps_the_file]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args
    qemu_menu.args = args
    sys.exit(harness.run(TESTS, args.only))
