#!/usr/bin/env python3
"""The serial status monitor in QEMU (TCG), COM2 on a Unix socket with the model of the display module
(tests/system/qemu_monitor_model.py), which time-stamps every byte as it arrives:

- the image upload (122 x 32, 991 bytes from the loader, each pixel byte waiting for its echo): the
  loader's bytes per second against the 19200-baud line's 1920 bytes per second, and, because QEMU
  does not pace its UART, the upload replayed on a paced 19200-baud line: the line time its bytes (both
  ways; the handshake lets only one side talk at a time) need, against the time it took there, which
  adds the loader's reaction to every reply as QEMU ran it;
- the raw rate of the dashboard's redraw burst against the same line rate, which shows whether QEMU
  paces its UART at the programmed rate at all;
- the bytes of a one-interface update (link state and its two bars, as smtest.lmd draws them) against
  the bytes of the full 8-interface redraw and against the 488 bytes of a whole-display bit image.

Prints the median over --rounds boots; nothing passes or fails on time."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
import images  # noqa: E402
import qemu_monitor_model as model  # noqa: E402
from qemu import Qemu  # noqa: E402

LINE_BYTES_PER_SECOND = 19200 / 10  # start bit, 8 data bits, stop bit
FRAME_BYTES = 122 * 32 // 8
CFG = ("[fwldr]\r\nShell=smtest.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
       "SerialConsoleBaudRate=115200\r\nSerialMonitor=TRUE\r\nSerialMonitorComPort=COM2\r\n")


def rect_x(cmd):
    return cmd[3] if cmd[1] == model.RECTANGLE else None


def one_round(build, work):
    files = {"SMTEST.LMD": os.path.join(build, "modules", "test", "smtest.lmd"), "FWLDR.CFG": CFG,
             "SMTEST.JOB": "dashboard\r\nimage LOGO.BMP\r\n", "LOGO.BMP": model.image_file(model.logo_rows())}
    img = images.disk_image(build, work, files)
    sock = os.path.join(tempfile.mkdtemp(dir=work), "module.sock")
    m = model.ModuleModel(sock)
    q = Qemu(img, extra=["-chardev", f"socket,id=module,path={sock}", "-serial", "chardev:module"])
    try:
        if not m.wait_for(lambda mm: mm.uploads and mm.uploads[0].complete and
                          mm.stream.endswith(bytes([0xFE, 0x62, 1, 0, 0])), 60):
            raise RuntimeError("no complete upload:\n" + q.serial()[-1000:])
    finally:
        q.close()
        m.close()
    stream, commands, uploads, errors = m.snapshot()
    if errors:
        raise RuntimeError(f"protocol errors: {errors[:3]}")
    up = uploads[0]
    upload_bytes = up.last - up.first + 1
    upload_rate = upload_bytes / (m.times[up.last] - m.times[up.first])

    cmds = [c for _, c in commands]
    starts = [at for at, _ in commands]
    # The redraw: from the clear to the first box of the load's digits.
    first = cmds.index(bytes([0xFE, 0x58]))
    digits = cmds.index(bytes([0xFE, 0x78, 0, 2, 6, 10, 15]))
    redraw_bytes = starts[digits] - starts[first]
    burst = m.times[starts[digits] - 1] - m.times[starts[first]]
    burst_rate = redraw_bytes / burst if burst > 0 else float("inf")
    # After the digits: interface i's commands are those from its first box in its column to the next
    # interface's (a glyph's pixels belong to the box before them).
    updates = {}
    current = None
    for at, c in commands[digits:]:
        if c[1] == model.STORE_IMAGE:
            break
        x = rect_x(c)
        if x is not None and x >= 36:
            current = (x - 36) // 11
        if current is not None:
            updates[current] = updates.get(current, 0) + len(c)
    busy, took = m.paced_upload(up, 1 / LINE_BYTES_PER_SECOND)
    return upload_rate, burst_rate, redraw_bytes, updates, upload_bytes, busy / took


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="hld-bench-mon-")
    try:
        rounds = [one_round(a.build, work) for _ in range(a.rounds)]
    finally:
        shutil.rmtree(work, True)
    upload = statistics.median(r[0] for r in rounds)
    burst = statistics.median(r[1] for r in rounds)
    paced = statistics.median(r[5] for r in rounds)
    redraw, updates, upload_bytes = rounds[0][2], rounds[0][3], rounds[0][4]
    print(f"image upload: {upload_bytes} bytes from the loader at {upload:.0f} bytes/s; "
          f"against the 19200-baud line ({LINE_BYTES_PER_SECOND:.0f} bytes/s): {upload / LINE_BYTES_PER_SECOND:.2f}")
    print(f"image upload on a paced 19200-baud line: line busy {paced:.3f} of the time (goal >= 0.95)")
    print(f"dashboard redraw burst: {burst:.0f} bytes/s; against the line rate: {burst / LINE_BYTES_PER_SECOND:.2f}"
          + ("  (QEMU does not pace its UART)" if burst > 2 * LINE_BYTES_PER_SECOND else ""))
    print(f"full redraw, 8 interfaces: {redraw} bytes; against the {FRAME_BYTES}-byte frame: {redraw / FRAME_BYTES:.2f}")
    states = ["blank", "10", "100", "G", "down"]
    for i in sorted(updates):
        n = updates[i]
        print(f"interface {i + 1} update (link {states[i % 5]}, two bars): {n} bytes; "
              f"/ redraw {n / redraw:.3f}; / frame {n / FRAME_BYTES:.3f}")
    print(f"({a.rounds} rounds, median rates)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
