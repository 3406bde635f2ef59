#!/usr/bin/env python3
"""The status monitor in haldrune-sim with the display module on COM2: smtest.lmd (the shell, working
through its job file) draws its dashboard, uploads images and restarts the machine; the module's pixels (--dump-monitor) and the byte stream it got (--capture-monitor),
both rendered by tools/monitor-view, must match the reference pictures in tests/system/reference/
pixel for pixel, and the pixels must show what the dashboard's rules and the image file say. Refused
uploads (a file with the common bitmap header, one too wide, one too large) leave the display as it was.

--write-reference renders the pictures into tests/system/reference/ instead of comparing (look at them
before committing them)."""
import atexit
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from qemu_monitor_model import bmp  # noqa: E402
import images  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
REFERENCE = os.path.join(ROOT, "tests", "system", "reference")
WORK = tempfile.mkdtemp(prefix="hld-monitor-")
atexit.register(shutil.rmtree, WORK, True)
W, H = 122, 32
args = None

CFG = "[fwldr]\r\nShell=smtest.lmd\r\nSerialConsole=FALSE\r\nSerialMonitor=TRUE\r\nSerialMonitorComPort=COM2\r\n"

# smtest's dashboard: interface i inbound and outbound percent.
INBOUND = [0, 14, 28, 42, 57, 71, 85, 100]
OUTBOUND = [100, 90, 75, 50, 33, 20, 7, 1]

FONT = {  # 5 x 7
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "N": ["#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
}


def picture_pixels(width, height):
    """The uploaded picture: a frame, HALDRUNE, and a staircase of dots (nothing is symmetric)."""
    lit = set()
    for x in range(width):
        lit.add((x, 0))
        lit.add((x, height - 1))
    for y in range(height):
        lit.add((0, y))
        lit.add((width - 1, y))
    for i, ch in enumerate("HALDRUNE"):
        for row, text in enumerate(FONT[ch]):
            for col, c in enumerate(text):
                if c == "#":
                    lit.add((6 + i * 7 + col, 4 + row))
    for k in range(12):
        lit.add((64 + 4 * k, 22 - k // 2))
    return lit


def read_png(path):
    """(width, height, rows of (r, g, b)) of a palette PNG without interlace, filter type 0."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: no PNG signature"
    at, chunks = 8, {}
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        assert zlib.crc32(kind + body) == crc, f"{path}: bad CRC of {kind}"
        chunks[kind] = chunks.get(kind, b"") + body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert (depth, colour, interlace) == (8, 3, 0), (depth, colour, interlace)
    palette = [tuple(chunks[b"PLTE"][i:i + 3]) for i in range(0, len(chunks[b"PLTE"]), 3)]
    raw = zlib.decompress(chunks[b"IDAT"])
    assert len(raw) == (width + 1) * height, f"{path}: {len(raw)} bytes of pixels"
    rows = []
    for y in range(height):
        line = raw[y * (width + 1):(y + 1) * (width + 1)]
        assert line[0] == 0, f"{path}: filter {line[0]} in row {y}"
        rows.append([palette[i] for i in line[1:]])
    assert b"IEND" in chunks
    return width, height, rows


def read_pbm(path):
    with open(path, "rb") as f:
        data = f.read()
    header = b"P4\n122 32\n"
    assert data.startswith(header) and len(data) == len(header) + 16 * H, f"{path}: not a 122 x 32 dump"
    body = data[len(header):]
    return {(x, y) for y in range(H) for x in range(W) if body[y * 16 + x // 8] & (0x80 >> (x % 8))}


def render(source, png):
    p = subprocess.run([os.path.join(args.build, "dist", "monitor-view"), source, png], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr


def run(jobs, files, until_reset=False):
    """Boots with smtest.lmd as the shell working through its jobs (or until the machine resets); the
    screen text, the lit pixels and the paths of the pixel dump and the captured stream."""
    content = {"FWLDR.CFG": CFG, "SMTEST.JOB": "".join(j + "\r\n" for j in jobs),
               "SMTEST.LMD": os.path.join(args.build, "modules", "test", "smtest.lmd")}
    content.update(files)
    img = images.disk_image(args.build, WORK, content)
    work = os.path.dirname(img)
    screen, dump, stream = (os.path.join(work, n) for n in ("screen.txt", "monitor.pbm", "monitor.bin"))
    p = subprocess.run([os.path.join(args.build, "dist", "haldrune-sim"), "--quiet", "--exit-on-halt", "--disk", img,
                        "--timeout", "60", "--dump-screen", screen, "--monitor-display", "COM2",
                        "--dump-monitor", dump, "--capture-monitor", stream,
                        *(["--no-reboot"] if until_reset else [])], capture_output=True, text=True, timeout=120)
    assert os.path.exists(screen) and os.path.exists(dump), f"exit {p.returncode}: {p.stderr}"
    with open(screen, encoding="latin-1") as f:
        text = f.read()
    if until_reset:
        assert p.returncode == 3, f"exit {p.returncode}, not a machine reset: {p.stderr}\n{text}"
    else:
        assert "smtest: idle" in text, text
    return text, read_pbm(dump), dump, stream


def check_picture(name, dump, stream):
    """Both renderings equal each other and the reference picture, pixel for pixel."""
    out = os.path.join(os.path.dirname(dump), name)
    render(dump, out + ".dump.png")
    render(stream, out + ".stream.png")
    from_dump, from_stream = read_png(out + ".dump.png"), read_png(out + ".stream.png")
    assert from_dump == from_stream, f"{name}: the stream and the dump render differently"
    reference = os.path.join(REFERENCE, name)
    if args.write_reference:
        os.makedirs(REFERENCE, exist_ok=True)
        shutil.copy(out + ".dump.png", reference)
        print(f"wrote {reference}")
        return
    expected = read_png(reference)
    assert from_dump[:2] == expected[:2], f"{name}: size {from_dump[:2]}, reference {expected[:2]}"
    bad = [(x, y) for y in range(expected[1]) for x in range(expected[0]) if from_dump[2][y][x] != expected[2][y][x]]
    assert not bad, f"{name}: {len(bad)} pixels differ from the reference, first at {bad[:5]}"


def check_dashboard(lit):
    """What the dashboard's rules fix, whatever the glyphs look like."""
    for y in range(H):
        assert (32, y) in lit, f"the divider at x 32, y {y}"
    for x in range(32, W):
        assert (x, 25) in lit, f"the base line at y 25, x {x}"
    for x in range(34, 121):
        assert ((x, 6) in lit) == (x % 2 == 0), f"the dotted line at x {x}"
    for i in range(8):
        for direction, percent in ((0, INBOUND[i]), (1, OUTBOUND[i])):
            h = (min(percent, 100) + 6) // 7
            x = 36 + 11 * i + 4 * direction
            for y in range(8, 25):
                for dx in range(3):
                    assert ((x + dx, y) in lit) == (h > 0 and y >= 24 - h), (i, direction, h, x + dx, y)


LOGO_W, LOGO_H = 117, 27  # not whole bytes a column: the bit numbering runs across column ends


def test_dashboard():
    text, lit, dump, stream = run(["dashboard"], {})
    assert "smtest: dashboard done" in text, text
    check_dashboard(lit)
    check_picture("monitor_dashboard.png", dump, stream)


def test_refused_uploads_leave_the_display_alone():
    _, dashboard, _, _ = run(["dashboard"], {})
    logo = picture_pixels(LOGO_W, LOGO_H)
    files = {"COMMON.BMP": bmp(LOGO_W, LOGO_H, logo, layout="common"),
             "WIDE.BMP": bmp(123, LOGO_H, logo),
             "LARGE.BMP": bmp(LOGO_W, LOGO_H, logo, size=4095)}
    text, lit, dump, stream = run(["dashboard"] + [f"image {n}" for n in files], files)
    assert text.count("smtest: install 0") == 3 and "smtest: install 1" not in text, text
    assert lit == dashboard, f"{len(lit ^ dashboard)} pixels changed"
    with open(stream, "rb") as f:
        assert b"\xfe\x5e" not in f.read(), "an upload began"
    check_picture("monitor_dashboard.png", dump, stream)


def test_uploaded_image_over_the_dashboard():
    _, dashboard, _, _ = run(["dashboard"], {})
    logo = picture_pixels(LOGO_W, LOGO_H)
    text, lit, dump, stream = run(["dashboard", "image MONITOR.BMP"],
                                  {"MONITOR.BMP": bmp(LOGO_W, LOGO_H, logo)})
    assert "smtest: install 1" in text and "smtest: shown" in text, text
    for y in range(H):
        for x in range(W):
            inside = x < LOGO_W and y < LOGO_H
            want = (x, y) in logo if inside else (x, y) in dashboard
            assert ((x, y) in lit) == want, f"pixel {x},{y} ({'image' if inside else 'dashboard'})"
    check_picture("monitor_image.png", dump, stream)


def test_the_image_shows_while_the_machine_restarts():
    # The dashboard is drawn again after the upload; the restart puts the image back on top.
    logo = picture_pixels(LOGO_W, LOGO_H)
    text, _, dump, stream = run(["dashboard", "image MONITOR.BMP", "dashboard", "reboot"],
                                {"MONITOR.BMP": bmp(LOGO_W, LOGO_H, logo)}, until_reset=True)
    assert "smtest: install 1" in text and text.count("smtest: dashboard done") == 2, text
    assert "smtest: rebooting" in text, text
    with open(stream, "rb") as f:
        sent = f.read()
    assert sent.count(b"\xfe\x5e\x01") == 1 and sent.count(b"\xfe\x58") == 2, "not one upload between two dashboards"
    assert sent.endswith(b"\xfe\x62\x01\x00\x00"), "the stream does not end with Show image 1 at 0, 0"
    check_picture("monitor_image.png", dump, stream)


def test_options_are_checked():
    sim = os.path.join(args.build, "dist", "haldrune-sim")
    cases = [(["--monitor-display", "COM5"], "usage: haldrune-sim"),
             (["--monitor-display", "com1"], "usage: haldrune-sim"),
             (["--monitor-display"], "usage: haldrune-sim"),
             (["--dump-monitor", os.path.join(WORK, "x.pbm")], "need --monitor-display"),
             (["--monitor-display", "COM2", "--capture-monitor", os.path.join(WORK, "no", "x.bin")], "cannot write")]
    for options, message in cases:
        p = subprocess.run([sim, "--quiet", *options], capture_output=True, text=True, timeout=30)
        assert p.returncode == 2 and message in p.stderr, (options, p.returncode, p.stderr)


TESTS = [test_options_are_checked, test_dashboard, test_refused_uploads_leave_the_display_alone, test_uploaded_image_over_the_dashboard,
         test_the_image_shows_while_the_machine_restarts]

if __name__ == "__main__":
    parser = harness.option_parser()
    parser.add_argument("--write-reference", action="store_true")
    args = parser.parse_args()
    sys.exit(harness.run(TESTS, args.only))
