#!/usr/bin/env python3
"""Boot time under Bochs (its own BIOS, headless, clock sync=none) from the start of the Bochs
process to a marker on COM1: ours (the countdown) against Debian's SYSLINUX reaching its prompt from
an equivalent 64 MiB FAT16 image, with the peers' 512-byte boot-sector floor for scale; interleaved
round by round, the first round discarded. Prints medians and the ratios."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import peers as peers_copy  # this folder's peer images

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
import bochs  # noqa: E402

# As bench/boot_time.py: the serial console on COM1 at SYSLINUX's rate.
CFG = ("[fwldr]\r\nShell=tolvanri.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
       "SerialConsoleBaudRate=115200\r\n")
COUNTDOWN = b"Starting core in 4 seconds."


def our_image(build, work):
    cfg = os.path.join(work, "FWLDR.CFG")
    with open(cfg, "w", newline="") as f:
        f.write(CFG)
    img = os.path.join(work, "ours.img")
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), "--build", build, img,
                    os.path.join(build, "modules", "fwcore", "fwcore.lmd"), cfg],
                   check=True, capture_output=True)
    return img


def main():
    opt = peers_copy.options(__doc__)
    build = os.path.abspath(opt.build)
    work = tempfile.mkdtemp(prefix="hld-boottime-bochs-")
    try:
        peers = peers_copy.build_copy(opt.peers, work, ("build-floor.sh", "build-syslinux.sh"))
        configs = [("floor (512-byte MBR)", b"FLOOR-MBR-MARKER", os.path.join(peers, "floor", "floor.img")),
                   ("SYSLINUX 6.04 boot:", b"boot:", os.path.join(peers, "syslinux", "prompt.img")),
                   ("haldrune countdown", COUNTDOWN, our_image(build, work))]
        times = {name: [] for name, _, _ in configs}
        for rnd in range(-1, opt.rounds):  # round -1 warms the page cache and is discarded
            for name, marker, image in configs:
                r = bochs.boot(image, marker, 120)
                if r.seconds is None:
                    sys.exit(f"{name}: marker {marker!r} not seen: {r.describe()}")
                if rnd >= 0:
                    times[name].append(r.seconds)
        med = {name: statistics.median(v) for name, v in times.items()}
        floor, syslinux = med[configs[0][0]], med[configs[1][0]]
        print(f"boot time, Bochs start to marker on COM1, {opt.rounds} interleaved rounds"
              " (Bochs 2.7, its BIOS, clock sync=none)")
        print(f"{'config':<24} {'min':>7} {'median':>7} {'max':>7}  x floor")
        for name, v in times.items():
            print(f"{name:<24} {min(v):7.3f} {med[name]:7.3f} {max(v):7.3f}  {med[name] / floor:5.2f}")
        us = med["haldrune countdown"]
        print(f"ours / SYSLINUX {us / syslinux:.2f}")
        print(f"ours / floor    {us / floor:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
