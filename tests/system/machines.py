"""What the machine tables of qemu_machines.py and bochs_boot.py share: the image every machine
boots (a copy each, since the loader writes its files), the reading of its COM1 output, and the
parallel run of a table."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
COUNTDOWN = "Starting core in 4 seconds."
CORE_DONE = "fwcore: returning to the loader"
CORE_FAILED = "Reason: Decompression of core executable failed"
# What the entry code says on a processor older than the i686 baseline (cmake/cpu.cmake).
OLD_CPU_LINE = "Haldrune needs an i686 processor (Pentium Pro or later, with CMOV). Halted."


def make_images(build, work):
    """The default image (hard disk and diskette) with the stand-in core: path by kind."""
    core = os.path.join(build, "modules", "fwcore", "fwcore.lmd")
    images = {}
    for kind, flags in (("hd", []), ("floppy", ["--floppy"])):
        path = os.path.join(work, f"{kind}.img")
        subprocess.run([os.path.join(ROOT, "tools", "mkimage"), *flags, "--build", build, path, core],
                       check=True, capture_output=True)
        images[kind] = path
    return images


def copy_image(images, kind, work, name):
    path = os.path.join(work, f"{name}.img")
    shutil.copyfile(images[kind], path)
    return path


def lines(com1):
    """COM1's text as lines, with the VT100 sequences taken out (and one the capture cut short)."""
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1bE|\x1b\[?[0-9;?]*$", "\n", com1)
    return [line.strip("\r ") for line in text.split("\n") if line.strip("\r ")]


def free_high_memory(com1):
    m = re.search(r"fwcore: free high memory (\d+)\r", com1)
    return int(m.group(1)) if m else None


def check_core(com1, below_4g_mib=None):
    """The countdown, then the core ran to its end; its free memory fits the PC's memory below 4 GiB."""
    got = lines(com1)
    assert COUNTDOWN in got, got[:20]
    assert CORE_DONE in got, got[-20:]
    assert got.index(COUNTDOWN) < got.index(CORE_DONE), got
    assert "fwcore: counted 300 timer ticks, seconds 3" in got, got
    if below_4g_mib:
        free = free_high_memory(com1)
        top = below_4g_mib << 20
        # The loader's image, the kernel pool's reserve and the module take less than 4 MiB.
        assert top - (4 << 20) < free < top, (free, top)
    return "countdown, core run"


def check_countdown_only(com1):
    got = lines(com1)
    assert COUNTDOWN in got and CORE_FAILED in got, got
    assert not any(line.startswith("fwcore:") for line in got), got
    return "countdown; core: decompression fails (memory)"


def check_old_cpu(com1, screen_rows=None):
    """The one line on COM1 and, when given, in the top row of an otherwise blank screen."""
    assert com1 == OLD_CPU_LINE + "\r\n", repr(com1)
    if screen_rows is not None:
        assert screen_rows[0] == OLD_CPU_LINE, screen_rows[0]
        assert all(not row for row in screen_rows[1:]), screen_rows
    return "the processor line, halted"


def run_table(rows, run_row, workers):
    """Runs run_row(index, row) for every row in parallel and prints each row's name and result in
    order; every row runs, then the call fails naming the rows that did not pass."""
    width = max(len(row[0]) for row in rows) + 2
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(workers, os.cpu_count() or 1)) as pool:
        futures = [pool.submit(run_row, i, row) for i, row in enumerate(rows)]
        for row, future in zip(rows, futures):
            try:
                print(f"  {row[0]:<{width}} {future.result()}")
            except Exception as e:  # every row runs; the table fails after the last
                print(f"  {row[0]:<{width}} FAILED: {e}")
                failures.append(row[0])
            sys.stdout.flush()
    assert not failures, failures
