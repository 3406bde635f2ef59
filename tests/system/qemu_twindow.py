#!/usr/bin/env python3
"""Text windows on the real loader, in QEMU and in haldrune-sim: twintest.lmd plays a script of window
steps (overlapping windows, writes, a scrolled log, the handle rules, deletes, the screen's last row)
and waits for a key after each step's refreshes. After every step the VGA text screen (the QEMU
monitor; the simulator's screen dump) and the serial terminal (pyte) must equal the picture a model of
the windows computes from the same script, and the results of all calls must match its predictions."""
import concurrent.futures
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import qemu_modules  # noqa: E402
import qemu_menu  # noqa: E402
from qemu_console import ConsoleQemu  # noqa: E402
from sim_console import SimConsole  # noqa: E402

args = None
CFG = ("[fwldr]\r\nShell=twintest.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
       "SerialConsoleBaudRate=115200\r\n")
COLUMNS, ROWS = 80, 25
NORMAL, INVERSE = 0x17, 0x71

# The script: one command a line as twintest.lmd reads it; "k" ends a step.
SCRIPT = r"""
# Two overlapping windows: the one refreshed last shows where they overlap.
c 1 0 1 2 6 30
p 1 Window A: first line\nsecond line\n\nfourth line runs on past the edge of the window
c 2 1 3 20 8 40
a 2 1
p 2 B title in inverse
a 2 0
m 2 2 1 body of B\nline two of B
m 2 7 30 \xb0\xb0\xb0 end
r 1
r 2
k
# A changes one row and is refreshed: every cell of A that differs from the screen comes back, but
# console text written over A stays, since A's cells there did not change.
m 1 3 0 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
w 15 2 console text
v 1 5 29
r 1
k
# A log window, then the same log scrolled up by a line: only the changed cells go out.
c 3 0 14 0 5 80
m 3 0 0 log 1\nlog 2\nlog 3\nlog 4\nlog 5
r 3
k
x 3
m 3 0 0 log 2\nlog 3\nlog 4\nlog 5\nlog 6 is a longer line than the others
v 3 4 10
r 3
k
# The handle rules: eight windows at most, refused sizes, deleted and closed handles.
c 4 1 20 0 1 3
c 5 1 20 4 1 3
c 6 1 20 8 1 3
c 7 1 20 12 1 3
c 8 1 20 16 1 3
c 9 1 20 20 1 3
c 10 1 20 24 0 3
c 11 1 0 0 26 80
c 12 1 24 75 1 6
p 4 w4
p 5 w5
p 6 w6
p 7 w7
p 8 w8
r 4
r 5
r 6
r 7
r 8
d 5
d 5
p 5 x
r 5
o 6
o 6
r 6
z 4
l 4 1
u 4
c 9 1 21 40 2 10
p 9 nine\n9
r 9
k
# Deleting leaves the screen alone; a cleared window blanks its cells; the bottom row's end.
d 1
x 2
r 2
c 13 0 24 70 1 10
a 13 1
p 13 corner
a 13 7
p 13 777
r 13
k
"""


def cursor_to(column, row):
    return f"\x1b[{row + 1};{column + 1}H"


class Window:
    def __init__(self, flags, top, left, height, width):
        self.top, self.left, self.height, self.width = top, left, height, width
        self.keep = flags & 1
        self.row = self.column = 0
        self.attribute = 0
        self.cells = [(" ", 0)] * (height * width)

    def write(self, p, text):
        end = self.width * self.height
        p = min(p, end)
        for ch in text:
            if ch == "\n":
                p = min((p // self.width + 1) * self.width, end)
            elif p < end:
                self.cells[p] = (ch, self.attribute)
                p += 1
        return p


def unescape(text):
    out, i = "", 0
    while i < len(text):
        if text.startswith("\\n", i):
            out, i = out + "\n", i + 2
        elif text.startswith("\\x", i):
            out, i = out + bytes([int(text[i + 2:i + 4], 16)]).decode("cp437"), i + 4
        else:
            out, i = out + text[i], i + 1
    return out


class Model:
    """The windows as described for the module's calls: eight slots taken first-free, a shared
    shadow of what the windows last wrote, refreshes that write only the cells that differ."""

    def __init__(self):
        self.slots = [None] * 8
        self.names = {}
        self.shadow = [(" ", 0)] * (COLUMNS * ROWS)
        self.screen = [(" ", False)] * (COLUMNS * ROWS)
        self.inverse = False
        self.cursor = None   # where the terminal's cursor must stand, when a refresh placed it
        self.results = ""
        self.steps = []
        self.step_results = []  # the answers of each step's calls
        self.wire = ""          # what COM1 carries from the module's first step on

    def window(self, name):
        slot = self.names.get(name)
        return None if slot is None else self.slots[slot]

    def create(self, name, flags, top, left, height, width):
        self.names[name] = None
        if not height or not width or left + width > COLUMNS or top + height > ROWS or None not in self.slots:
            return False
        slot = self.slots.index(None)
        self.slots[slot] = Window(flags, top, left, height, width)
        self.names[name] = slot
        return True

    def refresh(self, w):
        """Updates the screen and appends what goes out on COM1: an inverse switch where the mode
        changes, one cursor position per run of changed cells in a row, the characters."""
        if w.keep:
            self.wire += "\x1b[?25l"  # the cursor is on throughout the script
        for y in range(w.height):
            in_run = False
            for x in range(w.width):
                s = (w.top + y) * COLUMNS + w.left + x
                cell = w.cells[y * w.width + x]
                if cell == self.shadow[s]:
                    in_run = False
                    continue
                self.shadow[s] = cell
                if cell[1] in (0, 1) and self.inverse != (cell[1] == 1):
                    self.inverse = cell[1] == 1
                    self.wire += "\x1b[7m" if self.inverse else "\x1b[0m"
                if not in_run:
                    self.wire += cursor_to(w.left + x, w.top + y)
                in_run = True
                self.wire += cell[0]
                self.screen[s] = (cell[0], self.inverse)
        column, row = w.left + w.column, w.top + w.row
        self.cursor = (column, row) if not w.keep and column < COLUMNS and row < ROWS else None
        if w.keep:
            self.wire += "\x1b[?25h"
        elif self.cursor:
            self.wire += cursor_to(column, row)

    def run(self, line):
        op, _, rest = line.partition(" ")
        if op == "k":
            rows = ["".join(self.screen[r * COLUMNS + c][0] for c in range(COLUMNS)).rstrip() for r in range(ROWS)]
            inverse = {(i % COLUMNS, i // COLUMNS) for i, cell in enumerate(self.screen) if cell[1]}
            self.steps.append((rows, inverse, self.cursor))
            self.step_results.append(self.results[sum(map(len, self.step_results)):])
            return
        if op == "i":
            self.shadow = [(" ", 0)] * (COLUMNS * ROWS)
            return
        if op == "w":
            column, row, text = rest.split(" ", 2)
            at = int(row) * COLUMNS + int(column)
            for i, ch in enumerate(unescape(text)):
                self.screen[at + i] = (ch, self.inverse)
            self.cursor = None
            self.wire += cursor_to(int(column), int(row)) + unescape(text)
            return
        fields = rest.split(" ")
        name = int(fields[0])
        if op == "c":
            ok = self.create(name, *map(int, fields[1:6]))
        else:
            ok = self.call(op, name, fields[1:])
        self.results += "1" if ok else "0"

    def call(self, op, name, fields):
        w = self.window(name)
        if w is None:
            return False
        slot = self.names[name]
        if op in ("d", "o"):
            self.slots[slot] = None
        elif op == "p":
            p = w.write(w.row * w.width + w.column, unescape(" ".join(fields)))
            w.row, w.column = divmod(p, w.width)
        elif op == "m":
            w.write(int(fields[0]) * w.width + int(fields[1]), unescape(" ".join(fields[2:])))
        elif op == "v":
            w.row, w.column = min(int(fields[0]), w.height), min(int(fields[1]), w.width)
        elif op == "a":
            w.attribute = int(fields[0]) & 0xFF
        elif op == "x":
            w.cells = [(" ", 0)] * len(w.cells)
        elif op in ("l", "u"):
            row = int(fields[0]) if op == "l" else w.row
            if row >= w.height:
                return False
            w.cells[row * w.width:(row + 1) * w.width] = [(" ", 0)] * w.width
        elif op == "r":
            self.refresh(w)
        return True


def model():
    m = Model()
    for line in SCRIPT.splitlines():
        if line and not line.startswith("#"):
            m.run(line)
    return m


def image():
    script = SCRIPT.replace("\n", "\r\n")
    return qemu_modules.make_image({"TWINTEST.LMD": qemu_modules.module("twintest"), "TWIN.SCR": script,
                                    "FWLDR.CFG": CFG})


def terminal_differences(q, step):
    rows, inverse, cursor = step
    term = q.terminal_rows()
    problems = [f"terminal row {y}: {term[y]!r}, wanted {rows[y]!r}" for y in range(ROWS) if term[y] != rows[y]]
    for y in range(ROWS):
        for x in range(COLUMNS):
            if q.screen_term.buffer[y][x].reverse != ((x, y) in inverse):
                problems.append(f"terminal cell {x},{y}: reverse {q.screen_term.buffer[y][x].reverse}")
    at = (q.screen_term.cursor.x, q.screen_term.cursor.y)
    if cursor is not None and at != cursor:
        problems.append(f"terminal cursor at {at}, wanted {cursor}")
    if q.screen_term.cursor.hidden:
        problems.append("terminal cursor hidden")
    return problems


def vga_differences(rows, vga, attrs=None, inverse=()):
    problems = [f"VGA row {y}: {vga[y]!r}, wanted {rows[y]!r}" for y in range(ROWS) if vga[y] != rows[y]]
    if attrs is not None:
        for i, a in enumerate(attrs[:COLUMNS * ROWS]):
            want = INVERSE if (i % COLUMNS, i // COLUMNS) in inverse else NORMAL
            if a != want:
                problems.append(f"VGA cell {i % COLUMNS},{i // COLUMNS}: attribute {a:#x}, wanted {want:#x}")
    return problems


def settle(check, what, timeout=30):
    """Polls until check() finds nothing wrong: the step's output is still on its way until then."""
    deadline = time.monotonic() + timeout
    while True:
        problems = check()
        if not problems:
            return
        assert time.monotonic() < deadline, f"{what}:\n" + "\n".join(problems[:40])
        time.sleep(0.1)


def qemu_check(q, step):
    def check():
        q.drain(quiet=0.1)
        return terminal_differences(q, step) + vga_differences(step[0], q.screen_rows(), q.screen_attrs(), step[1])
    return check


# The module clears the screen and shows the cursor before the script, and ends by moving to the
# last row for its last line.
START, END = "\x1b[2J\x1b[0;0H\x1b[?25h", "\x1b[25;1H\r\x1bEtwintest: done"


def finish_and_check_results(q, img, m):
    """The last key; then COM1 must have carried exactly what the model sent, and TWIN.LOG must hold
    the answers the model gave."""
    q.send(b" ")
    # Drained rather than expected: an expect after drains would hand back bytes drained before.
    deadline = time.monotonic() + 30
    while END not in q.received:
        assert time.monotonic() < deadline, f"COM1 never showed the end: {q.received[-400:]!r}"
        q.drain(quiet=0.1)
    q.close()
    wire = q.received[q.received.index(START) + len(START):q.received.index(END)]
    assert wire == m.wire, f"COM1 carried\n{wire!r}\nthe model sent\n{m.wire!r}"
    assert qemu_menu.read_file(img, "TWIN.LOG").decode() == m.results
    assert "TWINTEST.LMD" not in qemu_menu.root_names(img)


def test_qemu_screen_and_terminal_after_each_refresh():
    m = model()
    img = image()
    q = ConsoleQemu(img)
    try:
        q.expect("Loading twintest.lmd")
        for n, step in enumerate(m.steps):
            settle(qemu_check(q, step), f"step {n + 1}")
            if n + 1 < len(m.steps):
                q.send(b" ")
        finish_and_check_results(q, img, m)
    finally:
        q.close()


def sim_run(steps_before_dump):
    """One simulator run through the first steps: the terminal after each, then the VGA text of the
    last one (the simulator writes its screen when it ends). None: through to the end."""
    m = model()
    img = image()
    q = SimConsole(os.path.join(args.build, "dist", "haldrune-sim"), img)
    try:
        q.expect("Loading twintest.lmd")
        last = len(m.steps) if steps_before_dump is None else steps_before_dump
        for n, step in enumerate(m.steps[:last]):
            def check(step=step):
                q.drain(quiet=0.1)
                return terminal_differences(q, step)
            settle(check, f"step {n + 1} of the simulator")
            if n + 1 < last:
                q.send(b" ")
        if steps_before_dump is None:
            finish_and_check_results(q, img, m)
            return
        vga = q.screen_at_end()
        vga += [""] * (ROWS - len(vga))
        problems = vga_differences(m.steps[last - 1][0], vga)
        assert not problems, f"simulator VGA after step {last}:\n" + "\n".join(problems)
    finally:
        q.close()


def test_sim_screen_and_terminal_after_each_refresh():
    runs = list(range(1, len(model().steps) + 1)) + [None]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for result in [pool.submit(sim_run, n) for n in runs]:
            result.result()


def test_the_model_sees_the_handle_rules():
    """The model's answers for the handle step, as the rules give them: five more windows make
    eight, so the sixth is refused, as are a zero height and two that do not fit; a deleted or
    closed window answers 0; a freed slot takes a new window."""
    answers = model().step_results[4]
    assert answers == ("11111" "0" "000" "11111" "11111" "10" "00" "10" "0" "1" "0" "1" "111"), answers


TESTS = [test_the_model_sees_the_handle_rules, test_qemu_screen_and_terminal_after_each_refresh,
         test_sim_screen_and_terminal_after_each_refresh]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args
    qemu_menu.args = args
    sys.exit(harness.run(TESTS, args.only))
