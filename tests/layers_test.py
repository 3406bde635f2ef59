#!/usr/bin/env python3
"""The layer check against small trees: each case is a file and one include line, and whether
the check must refuse it (with the words its message must hold)."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = [
    # (file, include, refused, words of the message)
    ("loader/storage/file.cpp", "loader/console/console.h", False, ""),
    ("loader/storage/file.cpp", "loader/storage/fat_internal.h", False, ""),
    ("loader/platform/sim/uart.cpp", "loader/platform/sim/sim_internal.h", False, ""),
    ("loader/boot/run.cpp", "loader/users/users.h", False, ""),
    ("loader/storage/file.cpp", "sdk/haldrune/storage.h", False, ""),
    ("loader/platform/timer.cpp", "loader/storage/disk.h", True, "storage/ is not below platform/"),
    ("loader/platform/irq.cpp", "loader/boot/boot.h", True, "boot/ is not below platform/"),
    ("loader/base/errors.cpp", "loader/platform/platform.h", True, "platform/ is not below base/"),
    ("loader/modules/pe.cpp", "loader/config/config.h", True, "config/ is not below modules/"),
    ("loader/config/registry.cpp", "loader/storage/fat_internal.h", True, "internal to loader/storage/"),
    ("loader/platform/irq.cpp", "loader/platform/sim/sim_internal.h", True, "internal to loader/platform/sim/"),
    ("loader/console/screen.cpp", "sdk/haldrune/storage.h", True, "declarations of storage/"),
    ("loader/console/screen.cpp", "sdk/haldrune.h", True, "only through sdk/haldrune/<family>.h"),
    ("loader/newdir/x.cpp", "loader/base/lib.h", True, "no row in the layer table"),
    ("menu/main_menu.cpp", "haldrune.h", False, ""),
    ("menu/main_menu.cpp", "menu.h", False, ""),
    ("menu/main_menu.cpp", "loader/storage/storage.h", True, "modules see only the SDK"),
    ("modules/test/crash.cpp", "../common/print.h", False, ""),
    ("modules/test/crash.cpp", "../../loader/boot/boot.h", True, "modules see only the SDK"),
    ("modules/test/crash.cpp", "../../tests/unit/machine.h", True, "outside modules/"),
]


def run(tree):
    return subprocess.run([sys.executable, os.path.join(HERE, "layers.py"), tree], capture_output=True, text=True)


def main():
    failures = 0
    for path, include, refused, words in CASES:
        with tempfile.TemporaryDirectory() as tree:
            os.makedirs(os.path.join(tree, "loader", "base"))
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(f'// test\n#include <stdint.h>\n#include "{include}"\n')
            r = run(tree)
            ok = (r.returncode == 1) == refused and (not refused or (f"{path}:3:" in r.stdout and words in r.stdout))
            if not ok:
                failures += 1
                print(f"FAIL {path} -> {include}: exit {r.returncode}\n{r.stdout}{r.stderr}")
    # The real tree passes.
    r = run(os.path.join(HERE, ".."))
    if r.returncode != 0:
        failures += 1
        print("FAIL the source tree:\n" + r.stdout)
    print(f"{len(CASES) + 1 - failures} of {len(CASES) + 1} layer cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
