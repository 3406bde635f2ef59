#!/usr/bin/env python3
"""The front panel on the real loader in haldrune-sim, per hardware model and wiring: the LCD after
start-up, during the countdown and while the core loads, the keypad stopping the countdown (the
shell gets "-lcd"), and the panel control's protocol and screen dump."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import images  # noqa: E402
from panel import Lcd, Panel  # noqa: E402
from terminal import SerialTerminal, connect_unix  # noqa: E402

args = None
WORK = tempfile.mkdtemp(prefix="hld-panel-")
atexit.register(shutil.rmtree, WORK, True)
PANEL_MODELS = ["HWT08", "HWT09", "HWT10", "HWT11", "HWT12", "HWT13", "HWT25", "HWT26", "HWT27"]
KEYPAD_BUTTONS = {"HWT09": "down", "HWT10": "up", "HWT11": "left", "HWT12": "right", "HWT13": "down",
                  "HWT25": "left", "HWT26": "up", "HWT27": "right"}
CORE_TEXT = "fwcore: firewall core stand-in running"
BLANK = " " * 20


def pad(text):
    return text.ljust(20)


def cfg(model, shell=None):
    text = (f"[fwldr]\r\nFirewallType={model}\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
            "SerialConsoleBaudRate=115200\r\n")
    return text + (f"Shell={shell}\r\n" if shell else "")


def fwcore():
    return os.path.join(args.build, "modules", "fwcore", "fwcore.lmd")


class PanelSim(SerialTerminal):
    """haldrune-sim with a board's front panel, the panel control and COM1 on sockets; the
    simulator waits for COM1, so nothing on the panel is missed before the test looks."""

    def __init__(self, image, board, com1=True):
        self.dir = tempfile.mkdtemp(dir=WORK)
        panel_path = os.path.join(self.dir, "panel.sock")
        com1_path = os.path.join(self.dir, "com1.sock")
        self.screen_file = os.path.join(self.dir, "screen.txt")
        cmd = [os.path.join(args.build, "dist", "haldrune-sim"), "--disk", image, "--quiet", "--lcd",
               "--panel", panel_path, "--dump-screen", self.screen_file, "--timeout", "120"]
        cmd += ["--board", board] if board else []
        cmd += ["--com1", com1_path] if com1 else []
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        atexit.register(self.kill)
        self.panel = Panel(panel_path)
        if com1:
            self._attach_terminal(connect_unix(com1_path, self.proc, "haldrune-sim"))

    def screen_at_end(self):
        self.proc.terminate()
        self.proc.wait(10)
        with open(self.screen_file, encoding="latin-1") as f:
            return f.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()



def startup_text(model):
    # No countdown (the shell is not the boot menu) and no shell to run: the start-up text stays.
    img = images.disk_image(args.build, WORK, {"FWLDR.CFG": cfg(model, "none.lmd")})
    sim = PanelSim(img, model)
    try:
        sim.expect("Execution of 'none.lmd' failed:")
        lcd = sim.panel.wait_for(lambda l: l.display and l.line2 == pad("System..."), timeout=5)
        assert lcd.line1 == pad("Initializing"), lcd
        assert lcd.backlight and not lcd.cursor, lcd
        screen = sim.screen_at_end()
        box = ("+--------------------+\n|Initializing        |\n|System...           |\n"
               "+--------------------+ backlight=on display=on cursor=off\n")
        assert screen.endswith(box), screen[-300:]
    finally:
        sim.kill()


def test_startup_text_on_every_panel_model():
    harness.parallel(startup_text, PANEL_MODELS, workers=5)


def test_models_without_a_panel_leave_it_dark():
    # The board has a panel, the settings name a model without one: nothing reaches it.
    for model in ("SOFTWARE", "HWT04", "HWT21"):
        img = images.disk_image(args.build, WORK, {"FWLDR.CFG": cfg(model, "none.lmd")})
        sim = PanelSim(img, "HWT25")
        try:
            sim.expect("Execution of 'none.lmd' failed:")
            time.sleep(0.3)
            lcd = sim.panel.lcd()
            assert (lcd.line1, lcd.line2, lcd.display) == (BLANK, BLANK, False), (model, lcd)
        finally:
            sim.kill()


def countdown_core_and_keypad(model):
    # The shell is the core's stand-in under the boot menu's name: it prints the arguments it gets.
    img = images.disk_image(args.build, WORK, {"FWLDR.CFG": cfg(model), "FWCORE.LMD": fwcore(),
                                               "TOLVANRI.LMD": fwcore()})
    sim = PanelSim(img, model)
    try:
        sim.expect("Starting core in 4 seconds.")
        lcd = sim.panel.wait_for(lambda l: l.display and l.line2.startswith("Enter Setup      ("), timeout=5)
        assert lcd.line1 == pad("Press keypad to") and lcd.backlight, lcd
        seen = {lcd.line2}
        # The number counts down; then the core loads.
        lcd = sim.panel.wait_for(lambda l: seen.add(l.line2) or l.line1 == pad("Starting"), timeout=15)
        for n in (3, 2, 1):
            assert f"Enter Setup      ({n})" in seen, seen
        lcd = sim.panel.wait_for(lambda l: l.display and l.line2 == pad("System..."), timeout=5)
        assert lcd.line1 == pad("Starting"), lcd
        sim.expect(CORE_TEXT)
        sim.expect("fwcore: argc=0")
        # The core returns: the countdown again, now stopped from the keypad.
        sim.expect("Starting core in 4 seconds.")
        sim.panel.wait_for(lambda l: l.display and l.line1 == pad("Press keypad to"), timeout=10)
        button = KEYPAD_BUTTONS.get(model, "down")
        sim.panel.press(button)
        if model == "HWT08":  # no keypad: the countdown runs out and the core starts again
            sim.expect("Loading fwcore.lmd")
            sim.expect("fwcore: argc=0")
        else:
            sim.expect("Loading tolvanri.lmd", timeout=10)
            sim.expect("fwcore: argc=1\r\nfwcore: [0] -lcd\r\n")
            lcd = sim.panel.lcd()
            assert lcd.line1 == pad("Press keypad to"), ("the shell's start leaves the panel", lcd)
        sim.panel.release()
    finally:
        sim.kill()


def test_countdown_core_start_and_keypad_start_per_model():
    harness.parallel(countdown_core_and_keypad, PANEL_MODELS, workers=5)


def test_two_keypad_starts_in_a_row():
    # The shell returns at once each time; the held button stops every countdown.
    img = images.disk_image(args.build, WORK, {"FWLDR.CFG": cfg("HWT26"), "FWCORE.LMD": fwcore(),
                                               "TOLVANRI.LMD": fwcore()})
    sim = PanelSim(img, "HWT26")
    try:
        sim.expect("Starting core in 4 seconds.")
        sim.panel.press("left")
        sim.expect("fwcore: argc=1\r\n")
        sim.expect("fwcore: argc=2\r\nfwcore: [0] -lcd\r\nfwcore: [1] -lcd\r\n")
        sim.panel.release()
    finally:
        sim.kill()


def test_panel_control_protocol():
    img = images.disk_image(args.build, WORK, {"FWLDR.CFG": cfg("HWT12", "none.lmd")})
    sim = PanelSim(img, "HWT12", com1=False)
    other = Panel(os.path.join(sim.dir, "panel.sock"))
    try:
        p = sim.panel
        for line, reply in (("bogus", "error: unknown command"), ("press middle", "error: unknown button"),
                            ("press", "error: unknown command"), ("x" * 5000, "error: line too long"),
                            ("release\r", "ok"), ("press up", "ok"), ("press right", "ok"), ("release", "ok")):
            assert p.command(line) == reply, (line[:20], p.command("lcd"))
        # Two clients at once, each with its replies in order.
        assert other.command("press down") == "ok"
        p.wait_for(lambda l: l.line2 == pad("System..."))
        Lcd(other.command("lcd"))
        assert other.command("release") == "ok"
        try:
            p.press("middle")
            raise AssertionError("an unknown button was accepted")
        except ValueError:
            pass
    finally:
        other.close()
        sim.kill()


def test_simulator_options():
    sim = os.path.join(args.build, "dist", "haldrune-sim")
    for bad in (["--board", "HWTX"], ["--board"], ["--panel"], ["--board", "HWT999"]):
        out = subprocess.run([sim, *bad], capture_output=True, text=True, timeout=10)
        assert out.returncode == 2 and "--board MODEL" in out.stderr, (bad, out.returncode, out.stderr)
    out = subprocess.run([sim, "--panel", "/nonexistent-dir/panel.sock"], capture_output=True, text=True, timeout=10)
    assert out.returncode == 2 and "cannot serve the panel control" in out.stderr, out.stderr
    out = subprocess.run([sim, "--lcd", "--quiet", "--timeout", "0.5"], capture_output=True, text=True, timeout=10)
    assert "no --board MODEL given" in out.stderr, out.stderr


TESTS = [test_startup_text_on_every_panel_model, test_models_without_a_panel_leave_it_dark,
         test_countdown_core_start_and_keypad_start_per_model, test_two_keypad_starts_in_a_row,
         test_panel_control_protocol, test_simulator_options]

if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run(TESTS, args.only))
