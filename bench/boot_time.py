#!/usr/bin/env python3
"""Boot time in QEMU (TCG) from the start of the QEMU process to the countdown text on COM1, against
Debian's SYSLINUX and GRUB 2 reaching their prompt on the serial console from an equivalent 64 MiB
FAT16 image and the 512-byte boot-sector floor, interleaved round by round, on QEMU's default PC and on
the same PC without its diskette drive; then the VT100 overhead: bytes sent on the serial line against
the characters they put on the terminal, for a full screen of text and for screens that redraw."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import pyte

import peers as peers_copy  # this folder's peer images

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
CFG = ("[fwldr]\r\nShell=tolvanri.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
       "SerialConsoleBaudRate=115200\r\n")
COUNTDOWN = b"Starting core in 4 seconds."
QEMU = ["qemu-system-i386", "-accel", "tcg", "-display", "none", "-serial", "stdio",
        "-monitor", "none", "-no-reboot"]


def drive(path):
    return ["-drive", f"file={path},format=raw,if=ide"]


def make_image(build, work, files, name):
    paths = []
    for fname, content in files.items():
        p = os.path.join(work, fname)
        if isinstance(content, bytes):
            with open(p, "wb") as f:
                f.write(content)
        else:
            shutil.copy(content, p)
        paths.append(p)
    img = os.path.join(work, name)
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), "--build", build, img, *paths],
                   check=True, capture_output=True)
    return img


def screen_characters(data):
    """Characters the bytes leave on an 80 x 25 terminal, counting the lines scrolled off the top:
    every cell up to the last non-blank one of its row, and inverse cells."""
    screen = pyte.HistoryScreen(80, 25, history=10000)
    screen.set_mode(pyte.modes.LNM)  # ESC E returns the carriage as well
    pyte.Stream(screen).feed(data.decode("cp437"))
    rows = list(screen.history.top) + [screen.buffer[y] for y in range(25)]
    total = 0
    for row in rows:
        cells = [row[x] for x in range(80)]
        used = [i for i, c in enumerate(cells) if c.data != " " or c.reverse]
        total += used[-1] + 1 if used else 0
    return total


def overhead(one_run, build, work):
    core = make_image(build, work, {"FWCORE.LMD": os.path.join(build, "modules", "fwcore", "fwcore.lmd"),
                                    "FWLDR.CFG": CFG.encode()}, "core.img")
    test = os.path.join(build, "modules", "test")
    chain = make_image(build, work, {"TOLVANRI.LMD": os.path.join(test, "chainshell.lmd"),
                                     "EDITOR.LMD": os.path.join(test, "editor.lmd"),
                                     "PLAIN.TXT": b"no module\r\n", "FWLDR.CFG": CFG.encode()}, "chain.img")
    _, _, buf, _ = one_run(QEMU + drive(core), b"fwcore: returning to the loader\r\x1bE", 60.0)
    screen = buf[buf.rindex(b"\x1b[2J"):]
    text = screen[screen.index(b"fwcore: firewall core"):]
    _, _, buf, _ = one_run(QEMU + drive(chain), b"File doesn't exist", 120.0)
    run = buf[buf.rindex(b"\x1b[2J"):]
    full = make_image(build, work, {"FWCORE.LMD": os.path.join(build, "modules", "bench", "screenful.lmd"),
                                    "FWLDR.CFG": CFG.encode()}, "full.img")
    _, _, buf, _ = one_run(QEMU + drive(full), b"screenful done", 60.0)
    text_screen = buf[buf.rindex(b"\x1b[2J"):]
    rows = []
    for what, data in [("full screen of text (24 lines of 79, then a line)", text_screen),
                       ("fwcore screen: countdown, loading bar, core output", screen),
                       ("fwcore output lines alone", text),
                       ("exec chain since the last clear (scrolls)", run)]:
        chars = screen_characters(data)
        rows.append((what, len(data), chars, len(data) / chars))
    return rows


def main():
    opt = peers_copy.options(__doc__)
    build = os.path.abspath(opt.build)
    work = tempfile.mkdtemp(prefix="hld-boottime-")
    try:
        peers = peers_copy.build_copy(opt.peers, work, ("build-all.sh",))
        sys.path.insert(0, peers)
        from measure import one_run  # noqa: E402 (the peers' timer, so that every row is timed alike)

        ours = make_image(build, work, {"FWCORE.LMD": os.path.join(build, "modules", "fwcore", "fwcore.lmd"),
                                        "FWLDR.CFG": CFG.encode()}, "ours.img")
        configs = [("floor (512-byte MBR)", b"FLOOR-MBR-MARKER", drive(os.path.join(peers, "floor", "floor.img"))),
                   ("SYSLINUX 6.04 boot:", b"boot:", drive(os.path.join(peers, "syslinux", "prompt.img"))),
                   ("GRUB 2.06 menu", b"GRUB-MENU-MARKER", drive(os.path.join(peers, "grub", "embedded.img"))),
                   ("haldrune countdown", COUNTDOWN, drive(ours))]
        # QEMU's default PC has an empty diskette drive; the loader mounts every drive the BIOS
        # reports, and the BIOS takes about 60 ms to fail each read of an empty drive. The second
        # machine is the same PC without the diskette drive, as appliances are built.
        for machine, extra in [("default PC (empty diskette drive)", []),
                               ("PC without diskette drive", ["-global", "isa-fdc.fdtypeA=none"])]:
            times = {name: [] for name, _, _ in configs}
            for rnd in range(-1, opt.rounds):  # round -1 warms the page cache and is discarded
                for name, marker, qargs in configs:
                    t, _, buf, _ = one_run(QEMU + extra + qargs, marker, 60.0)
                    if t is None:
                        sys.exit(f"{name}: marker {marker!r} not seen: {buf[-300:]!r}")
                    if rnd >= 0:
                        times[name].append(t)
            med = {name: statistics.median(v) for name, v in times.items()}
            print(f"boot time, QEMU start to marker on COM1, {opt.rounds} interleaved rounds (TCG), {machine}")
            print(f"{'config':<24} {'min':>7} {'median':>7} {'max':>7}  x floor")
            for name, v in times.items():
                print(f"{name:<24} {min(v):7.3f} {med[name]:7.3f} {max(v):7.3f}  {med[name] / med[configs[0][0]]:5.2f}")
            us = med["haldrune countdown"]
            print(f"ours / floor    {us / med[configs[0][0]]:.2f} (goal <= 1.5)")
            print(f"ours / SYSLINUX {us / med[configs[1][0]]:.2f} (goal < 1)")
            print(f"ours / GRUB 2   {us / med[configs[2][0]]:.2f} (goal < 1)")
            print()
        print("VT100 overhead: bytes on COM1 / characters on the terminal (goal <= 1.1)")
        for what, nbytes, chars, ratio in overhead(one_run, build, work):
            print(f"{what:<52} {nbytes:6d} B {chars:6d} chars  {ratio:5.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
