#!/usr/bin/env python3
"""Panel models booted in QEMU, whose parallel port has no panel behind it: the LCD writes go out
blind and the boot still reaches the boot menu. The keypad models that read one status line per
button see the unconnected lines as a press and stop the countdown from the keypad at once; the
pattern models see no key and count down as usual."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import qemu_console  # noqa: E402
import qemu_modules  # noqa: E402
from qemu_console import COUNTDOWN, ConsoleQemu  # noqa: E402

args = None


def cfg(model):
    return (f"[fwldr]\r\nFirewallType={model}\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
            "SerialConsoleBaudRate=115200\r\n")



def menu_after_a_terminal_key(model):
    img = qemu_modules.make_image({"FWCORE.LMD": qemu_modules.module("fwcore"), "FWLDR.CFG": cfg(model),
                                   "TOLVANRI.LMD": os.path.join(args.build, "menu", "tolvanri.lmd")})
    q = ConsoleQemu(img)
    try:
        q.expect(COUNTDOWN)
        q.expect("2 seconds. ", timeout=10)  # past the keypad's first polls: nothing was seen
        q.send(b"x")
        q.expect("Loading tolvanri.lmd", timeout=10)
        q.expect("\r\nSelect menu item: ", timeout=30)
    finally:
        q.close()


def test_pattern_models_count_down_and_reach_the_menu():
    harness.parallel(menu_after_a_terminal_key, ["HWT08", "HWT12", "HWT13", "HWT25", "HWT26", "HWT27"])


def keypad_start_from_open_lines(model):
    # The shell is the core's stand-in under the menu's name: it shows the arguments it gets.
    core = qemu_modules.module("fwcore")
    img = qemu_modules.make_image({"FWCORE.LMD": core, "TOLVANRI.LMD": core, "FWLDR.CFG": cfg(model)})
    q = ConsoleQemu(img)
    try:
        q.expect(COUNTDOWN)
        q.expect("Loading tolvanri.lmd", timeout=3)
        q.expect("fwcore: argc=1\r\nfwcore: [0] -lcd\r\n", timeout=30)
        after = q.received.split(COUNTDOWN.replace("\n", "\x1bE"), 1)[1]
        assert "3 seconds. " not in after, "the countdown went on"
    finally:
        q.close()


def test_status_line_models_start_the_shell_from_the_keypad():
    harness.parallel(keypad_start_from_open_lines, ["HWT09", "HWT10", "HWT11"])


def test_status_line_model_reaches_the_menu():
    img = qemu_modules.make_image({"FWCORE.LMD": qemu_modules.module("fwcore"), "FWLDR.CFG": cfg("HWT09"),
                                   "TOLVANRI.LMD": os.path.join(args.build, "menu", "tolvanri.lmd")})
    q = ConsoleQemu(img)
    try:
        q.expect(COUNTDOWN)
        q.expect("Loading tolvanri.lmd", timeout=3)
        q.expect("\r\nSelect menu item: ", timeout=30)
    finally:
        q.close()


TESTS = [test_pattern_models_count_down_and_reach_the_menu, test_status_line_models_start_the_shell_from_the_keypad,
         test_status_line_model_reaches_the_menu]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args
    qemu_console.args = args
    sys.exit(harness.run(TESTS, args.only))
