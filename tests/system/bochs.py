"""Drives Debian's Bochs (its own BIOS and VGA BIOS) for the system tests and the boot-time bench:
boots an image headless, with COM1 going to a file, until a marker shows there or time runs out."""
import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import time

BIOS = "/usr/share/bochs/BIOS-bochs-latest"
VGA_BIOS = "/usr/share/vgabios/vgabios.bin"


def _config(image, floppy, com1, memory_mib, cpu_model, log):
    lines = [f"megs: {memory_mib}",
             f"romimage: file={BIOS}",
             f"vgaromimage: file={VGA_BIOS}",
             # Debian's Bochs has no "nogui" display; the terminal one runs on a pseudo-terminal.
             "display_library: term",
             f"com1: enabled=1, mode=file, dev={com1}",
             "speaker: enabled=0",
             "sound: driver=dummy",
             "clock: sync=none, time0=local",
             f"log: {log}",
             "panic: action=fatal", "error: action=report", "info: action=ignore",
             "debug: action=ignore"]
    if cpu_model:
        lines.append(f"cpu: model={cpu_model}")
    if floppy:
        lines += [f"floppya: 1_44={image}, status=inserted", "boot: floppy"]
    else:
        lines += [f"ata0-master: type=disk, path={image}, mode=flat", "boot: disk"]
    return "\n".join(lines) + "\n"


class Run:
    """The result of one Bochs run: COM1's bytes, the seconds to the marker (None: not seen)."""

    def __init__(self, com1, seconds, exited, log, screen_rows):
        self.com1 = com1
        self.screen_rows = screen_rows  # the text screen at stop_at, 25 rows without trailing blanks
        self.seconds = seconds
        self.exited = exited  # Bochs's exit status when it ended by itself, else None
        self.log = log

    def describe(self):
        """For a failure message: the end of COM1 and Bochs's own errors."""
        errors = [line for line in self.log.splitlines() if "e[" in line or "p[" in line]
        return f"exit {self.exited}; COM1 ends {self.com1[-200:]!r}; Bochs log: {errors[-5:]}"


def boot(image, marker, timeout, floppy=False, memory_mib=64, cpu_model=None, stop_at=None):
    """Boots a copy of IMAGE (Bochs locks it and the loader writes its files) until MARKER (bytes)
    is on COM1 or TIMEOUT seconds pass; then the emulator is killed. With STOP_AT (an address),
    Bochs's debugger stops there, saves the text screen and quits."""
    work = tempfile.mkdtemp(prefix="hld-bochs-")
    try:
        disk = os.path.join(work, "disk.img")
        shutil.copyfile(image, disk)
        com1 = os.path.join(work, "com1.txt")
        log = os.path.join(work, "bochs.log")
        rc = os.path.join(work, "bochsrc")
        with open(rc, "w") as f:
            f.write(_config(disk, floppy, com1, memory_mib, cpu_model, log))
        commands = os.path.join(work, "debugger.rc")
        vga = os.path.join(work, "vga.bin")
        with open(commands, "w") as f:
            # Debian builds Bochs with its debugger: start the machine at once ("c").
            if stop_at is not None:
                f.write(f"lb {stop_at:#x}\nc\nwritemem \"{vga}\" 0xb8000 4000\nquit\n")
            else:
                f.write("c\n")
        master, slave = pty.openpty()
        env = dict(os.environ, TERM="vt100", LINES="25", COLUMNS="80")
        start = time.monotonic()
        proc = subprocess.Popen(["bochs-bin", "-q", "-f", rc, "-rc", commands], stdin=slave,
                                stdout=slave, stderr=slave, cwd=work, env=env, start_new_session=True)
        os.close(slave)
        seen = None
        data = b""
        try:
            while proc.poll() is None:
                now = time.monotonic()
                if now - start > timeout or (seen is not None and stop_at is None):
                    break
                # Keep the terminal display's and the debugger's output flowing, or Bochs blocks.
                if select.select([master], [], [], 0.005)[0]:
                    try:
                        os.read(master, 65536)
                    except OSError:
                        pass
                if seen is None and os.path.exists(com1):
                    with open(com1, "rb") as f:
                        data = f.read()
                    if marker in data:
                        seen = time.monotonic() - start
        finally:
            exited = proc.poll()
            if exited is None:
                os.kill(proc.pid, signal.SIGKILL)  # Bochs's terminal display ignores SIGTERM
            proc.wait()
            os.close(master)
        if os.path.exists(com1):
            with open(com1, "rb") as f:
                data = f.read()
        text = ""
        if os.path.exists(log):
            with open(log, "rb") as f:
                text = f.read().decode("latin-1")
        rows = None
        if os.path.exists(vga):
            with open(vga, "rb") as f:
                cells = f.read()
            chars = bytes(cells[0::2]).decode("cp437")
            rows = [chars[i * 80:(i + 1) * 80].rstrip() for i in range(25)]
        return Run(data, seen, exited, text, rows)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def available():
    return shutil.which("bochs-bin") is not None and os.path.exists(BIOS) and os.path.exists(VGA_BIOS)
