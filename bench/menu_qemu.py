#!/usr/bin/env python3
"""Time in QEMU (TCG) from the key that stops the countdown, sent on COM1, to the boot menu's main
menu fully drawn on the terminal ("Select menu item: " received), against the same key starting the
small chain test shell to its first line, interleaved round by round on the same loader and image
layout. Prints the medians and the ratio menu / test shell.
    bench/menu_qemu.py [--build DIR] [--rounds N]"""
import argparse
import os
import statistics
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
import qemu_modules  # noqa: E402
from qemu_console import COUNTDOWN, ConsoleQemu  # noqa: E402

CFG = ("[fwldr]\r\nShell=tolvanri.lmd\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
       "SerialConsoleBaudRate=115200\r\n")


def one(image, done):
    q = ConsoleQemu(image)
    try:
        q.expect(COUNTDOWN)
        start = time.monotonic()
        q.send(b"x")
        q.expect(done, timeout=60)
        return time.monotonic() - start
    finally:
        q.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--rounds", type=int, default=5)
    a = p.parse_args()
    qemu_modules.args = a
    core = qemu_modules.module("fwcore")
    menu = qemu_modules.make_image({"FWCORE.LMD": core, "FWLDR.CFG": CFG,
                                    "TOLVANRI.LMD": os.path.join(a.build, "menu", "tolvanri.lmd")})
    shell = qemu_modules.make_image({"FWCORE.LMD": core, "FWLDR.CFG": CFG, "EDITOR.LMD": qemu_modules.module("editor"),
                                     "TOLVANRI.LMD": qemu_modules.module("chainshell")})
    menu_times, shell_times = [], []
    for _ in range(a.rounds):
        menu_times.append(one(menu, "Select menu item: "))
        shell_times.append(one(shell, "tolvanri: argc=0"))
    m, s = statistics.median(menu_times), statistics.median(shell_times)
    print(f"menu_qemu: key on COM1 to the main menu drawn {m * 1e3:.0f} ms "
          f"(range {min(menu_times) * 1e3:.0f}-{max(menu_times) * 1e3:.0f}), to the test shell's first line "
          f"{s * 1e3:.0f} ms; menu/test shell {m / s:.2f} (median of {a.rounds})")


if __name__ == "__main__":
    main()
