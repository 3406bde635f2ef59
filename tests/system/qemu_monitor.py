#!/usr/bin/env python3
"""The serial status monitor on the real loader in QEMU: SerialMonitor on COM2, where a model of the
display module (tests/system/qemu_monitor_model.py) records every byte and answers the image upload.
smtest.lmd, the Shell, works through SMTEST.JOB: the dashboard, the image, a reboot. Without a module
on COM2 the boot and the upload do not stall; a monitor port that cannot be opened gives the warning."""
import atexit
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import images  # noqa: E402
import qemu_monitor_model as model  # noqa: E402
from qemu import Qemu  # noqa: E402

args = None
WORK = tempfile.mkdtemp(prefix="hld-mon-")
atexit.register(shutil.rmtree, WORK, True)
CFG = ("[fwldr]\r\nShell=smtest.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
       "SerialConsoleBaudRate=115200\r\nSerialMonitor=TRUE\r\nSerialMonitorComPort={port}\r\n")
WARNING = "Failed to initialize serial monitor support. Verify that the"
LOADING = "Loading smtest.lmd"
SHOW_IMAGE_1 = bytes([0xFE, 0x62, 0x01, 0x00, 0x00])
# What smtest dashboard draws: interface i in link state i % 5, bars at these percents.
INBOUND = [0, 14, 28, 42, 57, 71, 85, 100]
OUTBOUND = [100, 90, 75, 50, 33, 20, 7, 1]


def image(jobs, port="COM2"):
    files = {"SMTEST.LMD": os.path.join(args.build, "modules", "test", "smtest.lmd"),
             "FWLDR.CFG": CFG.format(port=port), "SMTEST.JOB": "".join(j + "\r\n" for j in jobs),
             "LOGO.BMP": model.image_file(model.logo_rows())}
    return images.disk_image(args.build, WORK, files)


def with_module(jobs, answer=True):
    """QEMU with the model on COM2 (it listens before QEMU connects)."""
    sock = os.path.join(tempfile.mkdtemp(dir=WORK), "module.sock")
    m = model.ModuleModel(sock, answer=answer)
    q = Qemu(image(jobs), extra=["-chardev", f"socket,id=module,path={sock}", "-serial", "chardev:module"])
    return q, m


def wait_serial(q, needle, timeout=60, count=1):
    """The time at which COM1 had shown needle count times."""
    deadline = time.monotonic() + timeout
    while q.serial().count(needle) < count:
        assert q.proc.poll() is None or needle in q.serial(), f"QEMU ended before {needle!r}:\n{q.serial()[-2000:]}"
        assert time.monotonic() < deadline, f"COM1 never showed {needle!r}:\n{q.serial()[-2000:]}"
        time.sleep(0.1)
    return time.monotonic()


def rect(colour, x1, y1, x2, y2):
    return bytes([0xFE, 0x78, colour, x1, y1, x2, y2])


def check_dashboard(commands):
    """The redraw, then the load and drop digits and every interface's link glyphs and bars."""
    cmds = [c for _, c in commands]
    assert cmds[:4] == [bytes([0xFE, 0x58]), bytes([0xFE, 0x63, 0xFF]), bytes([0xFE, 0x6C, 32, 0, 32, 31]),
                        bytes([0xFE, 0x6C, 32, 25, 121, 25])], cmds[:4]
    assert cmds.count(bytes([0xFE, 0x58])) == 1
    dots = {bytes([0xFE, 0x70, x, 6]) for x in range(34, 121, 2)}
    assert dots <= set(cmds), "the dotted line"
    # The redraw ends with the big percent sign (its box, the colour, its pixels); the updates follow.
    end = cmds.index(rect(0, 22, 6, 30, 15)) + 1
    while cmds[end][1] in (model.COLOUR, model.PIXEL):
        end += 1
    updates = cmds[end:]
    assert updates[0] == rect(0, 2, 6, 10, 15), "the load's tens digit first"
    for box in (rect(0, 12, 6, 20, 15), rect(0, 2, 23, 10, 32), rect(0, 12, 23, 20, 32)):
        assert box in updates, box.hex()
    for i in range(8):
        assert rect(0, 37 + 11 * i, 0, 41 + 11 * i, 5) in cmds[:end], f"interface {i}'s dash"
        for direction, percent in ((0, INBOUND[i]), (1, OUTBOUND[i])):
            x, h = 36 + 11 * i + 4 * direction, (percent + 6) // 7
            assert rect(0, x, 8, x + 2, 24) in updates, (i, direction)
            fill = rect(0xFF, x, 24 - h, x + 2, 24)
            assert (fill in updates) == (h > 0), (i, direction, percent)
        x, state = 37 + 11 * i, i % 5
        glyph_boxes = {1: [rect(0, x, 0, x + 4, 5), rect(0, x + 2, 0, x + 6, 5)],
                       2: [rect(0, x, 0, x + 5, 5), rect(0, x + 2, 0, x + 7, 5)],
                       3: [rect(0, x, 0, x + 4, 5)]}.get(state, [])
        drawn = [c for c in updates if c[:4] == bytes([0xFE, 0x78, 0, x]) or c[:4] == bytes([0xFE, 0x78, 0, x + 2])]
        drawn = [c for c in drawn if c[4] == 0]
        assert drawn == glyph_boxes, (i, state, [c.hex() for c in drawn])


def check_upload(stream, commands, uploads):
    assert len(uploads) == 1, len(uploads)
    up = uploads[0]
    rows = model.logo_rows()
    assert up.complete and up.number == 1
    assert (up.size, up.width, up.height) == (492, 122, 32), (up.size, up.width, up.height)
    assert bytes(up.data) == model.bit_stream(rows), "the bit stream"
    # The upload's bytes: the command, 7 handshake values with their markers, then 2 bytes a pixel byte.
    assert up.last - up.first + 1 == 15 + 2 * 488, up.last - up.first + 1
    after = [c for at, c in commands if at > up.last]
    assert after and after[0] == SHOW_IMAGE_1, [c.hex() for c in after[:2]]


def test_dashboard_image_and_reboot():
    q, m = with_module(["dashboard", "image LOGO.BMP", "reboot"])
    try:
        wait_serial(q, "smtest: dashboard done")
        wait_serial(q, "smtest: install 1")
        wait_serial(q, "smtest: shown")
        wait_serial(q, "smtest: rebooting")
        assert q.wait_exit(30) is not None, "the reset ends QEMU (-no-reboot)"
        assert m.closed.wait(10)
        serial = q.serial()
        assert WARNING not in serial
        stream, commands, uploads, errors = m.snapshot()
        assert not errors, errors[:5]
        check_dashboard(commands)
        check_upload(stream, commands, uploads)
        # The restart: the image shown again, the last thing on the line before the reset.
        assert stream.endswith(SHOW_IMAGE_1), stream[-16:].hex()
        assert [c for _, c in commands].count(SHOW_IMAGE_1) == 2
    finally:
        q.close()
        m.close()


def test_no_module_on_the_port_does_not_stall():
    """COM2 is there but nothing answers: the boot goes on, the upload gives up after its reply wait."""
    q = Qemu(image(["image LOGO.BMP", "dashboard"]), extra=["-serial", "null"])
    try:
        job = wait_serial(q, LOADING, timeout=30, count=2)  # the shell, then its first job
        installed = wait_serial(q, "smtest: install 0", timeout=15)
        wait_serial(q, "smtest: shown", timeout=5)
        wait_serial(q, "smtest: dashboard done", timeout=20)
        assert WARNING not in q.serial()
        # Loading the job and one reply wait of about a second.
        assert 0.8 < installed - job < 8, installed - job
    finally:
        q.close()


def test_module_that_never_answers():
    """The model on COM2 records but stays silent: the command that starts the upload, and nothing more."""
    q, m = with_module(["image LOGO.BMP"], answer=False)
    try:
        wait_serial(q, "smtest: install 0", timeout=40)
        wait_serial(q, "smtest: shown", timeout=5)
        assert m.wait_for(lambda mm: mm.stream.endswith(SHOW_IMAGE_1), 5)
        stream, commands, uploads, _ = m.snapshot()
        assert stream == bytes([0xFE, 0x5E, 0x01]) + SHOW_IMAGE_1, stream.hex()
    finally:
        q.close()
        m.close()


def test_warning_when_the_port_cannot_be_opened():
    """The monitor on the console's own port: the start fails, the warning shows, the boot goes on."""
    for port in ("COM1", "COM3"):
        q = Qemu(image(["dashboard"], port=port), extra=["-serial", "null"])
        try:
            wait_serial(q, WARNING, timeout=30)
            wait_serial(q, "smtest: dashboard done", timeout=40)
        finally:
            q.close()


def main():
    global args
    args = harness.parse_options()
    return harness.run([test_dashboard_image_and_reboot, test_no_module_on_the_port_does_not_stall,
                        test_module_that_never_answers, test_warning_when_the_port_cannot_be_opened], args.only)


if __name__ == "__main__":
    sys.exit(main())
