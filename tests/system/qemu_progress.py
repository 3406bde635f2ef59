#!/usr/bin/env python3
"""The copy with a progress bar on the real loader, in QEMU and in haldrune-sim: copytest.lmd copies a
2 MiB file with CopyWithProgressBar. The bar is drawn as shaded track cells, fills with inverse
blanks on the VGA screen and on the serial terminal (pyte), and ends full; the copy reads back
byte for byte with mtools (md5sum) and fsck.fat finds the volume clean. On a disk too full for the
copy the run ends with the error text, no partial destination and a clean volume."""
import hashlib
import os
import random
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import qemu_modules  # noqa: E402
import qemu_menu  # noqa: E402
from qemu_console import ConsoleQemu  # noqa: E402
from sim_console import SimConsole  # noqa: E402

args = None
CFG = ("[fwldr]\r\nShell=copytest.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
       "SerialConsoleBaudRate=115200\r\n")
SIZE = 2 * 1024 * 1024
LABEL = "copytest: BIG.BIN -> COPY.BIN "
COLUMN = len(LABEL)
TRACK, CELLS = "\u2591", 15  # 0xB0, light shade, as code page 437 reads it
FILLED = "\x1b[7m \x1b[0m"
BACK = "\r\x1b[%dC" % COLUMN
# The copy reports a write step per ceil(size / 15) bytes written.
STEPS = SIZE // -(-SIZE // CELLS)


def big_file():
    data = random.Random(2009).randbytes(SIZE)
    path = os.path.join(tempfile.mkdtemp(dir=qemu_modules.WORK), "big.bin")
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def image(full=False):
    path, data = big_file()
    img = qemu_modules.make_image({"COPYTEST.LMD": qemu_modules.module("copytest"), "BIG.BIN": path,
                                   "FWLDR.CFG": CFG})
    if full:
        # Everything but 1 MiB taken: the source fits, a second copy of it does not.
        listing = qemu_menu.mtools(img, "mdir", "::").stdout.decode()
        free = int(re.search(r"([\d ]+) bytes free", listing).group(1).replace(" ", ""))
        filler = os.path.join(os.path.dirname(path), "fill.bin")
        with open(filler, "wb") as f:
            f.truncate(free - 1024 * 1024)
        qemu_menu.mtools(img, "mcopy", filler, "::FILL.BIN")
    return img, data


def bar_row(q):
    """The VGA row that holds the label, its characters and attributes."""
    rows, attrs = q.screen_rows(), q.screen_attrs()
    y = next(i for i, row in enumerate(rows) if row.startswith(LABEL))
    return rows[y], attrs[y * 80:(y + 1) * 80]


def terminal_row(q):
    y = next(i for i, row in enumerate(q.terminal_rows()) if row.startswith(LABEL))
    line = q.screen_term.buffer[y]
    return "".join(line[x].data for x in range(80)), [line[x].reverse for x in range(80)]


def check_terminal(q, filled, tail):
    """The bar on the terminal: filled inverse blanks from the label's end, then track cells."""
    text, reverse = terminal_row(q)
    bar = " " * filled + TRACK * (CELLS - filled)
    assert text[:COLUMN + CELLS + len(tail)] == LABEL + bar + tail, text
    assert reverse[:COLUMN + CELLS + len(tail)] == [False] * COLUMN + [True] * filled + [False] * (
        CELLS - filled + len(tail)), reverse


def check_full_bar_on_vga(text, attrs, tail):
    assert text.startswith(LABEL + " " * CELLS + tail), text
    normal = attrs[0]
    inverse = ((normal & 0x0F) << 4) | (normal >> 4)
    assert list(attrs[COLUMN:COLUMN + CELLS]) == [inverse] * CELLS, attrs.hex()
    assert attrs[COLUMN + CELLS] == normal and attrs[COLUMN - 1] == normal, attrs.hex()


def check_copy(img, data):
    copied = qemu_menu.read_file(img, "COPY.BIN")
    assert copied is not None, qemu_menu.root_names(img)
    md5 = subprocess.run(["md5sum"], input=copied, capture_output=True, check=True).stdout.split()[0].decode()
    assert md5 == hashlib.md5(data).hexdigest(), md5
    qemu_menu.fsck_clean(img)


def check_refused(img):
    names = qemu_menu.root_names(img)
    assert "COPY.BIN" not in names and "BIG.BIN" in names, names
    qemu_menu.fsck_clean(img)


def watch_bar(q, on_first_cell=lambda q: None):
    """Follows COM1 through the copy: the track, then the first filled cell (the terminal then
    shows one filled cell and fourteen track cells), then the rest. Returns the write steps seen."""
    q.expect(LABEL + TRACK * CELLS + BACK + FILLED, timeout=60)
    check_terminal(q, 1, "")
    on_first_cell(q)
    q.expect("copytest: done", timeout=60)
    tail = q.received.split(LABEL, 1)[1]
    m = re.fullmatch(re.escape(TRACK * CELLS + BACK) + "((?:%s)*)" % re.escape(FILLED) + re.escape(BACK)
                     + re.escape(FILLED * CELLS) + r"( ok| failed: [^\r]*)\r\x1bEcopytest: done", tail)
    assert m, repr(tail)
    return len(m.group(1)) // len(FILLED), m.group(2)


def vga_mid_copy(q):
    """QEMU stopped while the bar fills: filled cells from the label's end, track cells after."""
    q.monitor("stop")
    try:
        text, attrs = bar_row(q)
        bar = text[COLUMN:COLUMN + CELLS].ljust(CELLS)
        filled = len(bar) - len(bar.lstrip(" "))
        assert filled >= 1 and bar == " " * filled + TRACK * (CELLS - filled), text
        assert attrs[COLUMN] != attrs[0], attrs.hex()
    finally:
        q.monitor("cont")


def test_qemu_copy_fills_the_bar():
    img, data = image()
    q = ConsoleQemu(img)
    try:
        steps, result = watch_bar(q, vga_mid_copy)
        assert (steps, result) == (STEPS, " ok"), (steps, result)
        check_terminal(q, CELLS, " ok")
        check_full_bar_on_vga(*bar_row(q), " ok")
    finally:
        q.close()
    check_copy(img, data)


def test_qemu_copy_onto_a_full_disk():
    img, _ = image(full=True)
    q = ConsoleQemu(img)
    try:
        steps, result = watch_bar(q)
        assert result == " failed: Out of diskspace" and 0 < steps < STEPS, (steps, result)
        check_terminal(q, CELLS, result)
        check_full_bar_on_vga(*bar_row(q), result)
    finally:
        q.close()
    check_refused(img)


def sim_copy(full):
    img, data = image(full)
    q = SimConsole(os.path.join(args.build, "dist", "haldrune-sim"), img)
    try:
        steps, result = watch_bar(q)
        check_terminal(q, CELLS, result)
        vga = q.screen_at_end()
        row = next(r for r in vga if r.startswith(LABEL))
        assert row.startswith(LABEL + " " * CELLS + result), row
    finally:
        q.close()
    return img, data, steps, result


def test_sim_copy_fills_the_bar():
    img, data, steps, result = sim_copy(False)
    assert (steps, result) == (STEPS, " ok"), (steps, result)
    check_copy(img, data)


def test_sim_copy_onto_a_full_disk():
    img, _, steps, result = sim_copy(True)
    assert result == " failed: Out of diskspace" and 0 < steps < STEPS, (steps, result)
    check_refused(img)


TESTS = [test_qemu_copy_fills_the_bar, test_qemu_copy_onto_a_full_disk, test_sim_copy_fills_the_bar,
         test_sim_copy_onto_a_full_disk]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args
    qemu_menu.args = args
    sys.exit(harness.run(TESTS, args.only))
