"""haldrune-sim with COM1 on a Unix socket, driven like ConsoleQemu: pexpect on the terminal side, its
bytes rendered by pyte. The simulator writes its VGA text when it ends, for the last comparison."""
import atexit
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pexpect
import pexpect.fdpexpect
import pyte


class SimConsole:
    def __init__(self, sim, image):
        self.dir = tempfile.mkdtemp(prefix="hld-scon-")
        path = os.path.join(self.dir, "com1.sock")
        self.screen_file = os.path.join(self.dir, "screen.txt")
        self.proc = subprocess.Popen([sim, "--disk", image, "--quiet", "--com1", path,
                                      "--dump-screen", self.screen_file],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        atexit.register(self._kill)
        deadline = time.monotonic() + 10
        while True:
            try:
                self.com = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.com.connect(path)
                break
            except OSError:
                self.com.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("haldrune-sim did not start")
                time.sleep(0.02)
        self.term = pexpect.fdpexpect.fdspawn(self.com.fileno(), encoding="cp437", codec_errors="replace",
                                              timeout=30)
        self.received = ""
        self.screen_term = pyte.Screen(80, 25)
        self.screen_term.set_mode(pyte.modes.LNM)
        self.stream = pyte.Stream(self.screen_term)

    def expect(self, text, timeout=30):
        needle = text.replace("\n", "\x1bE")
        try:
            self.term.expect_exact(needle, timeout=timeout)
        except pexpect.TIMEOUT:
            raise AssertionError(f"COM1 never showed {needle!r}; got:\n{self.received + self.term.before!r}")
        text = self.term.before + self.term.after
        self.received += text
        self.stream.feed(text)

    def send(self, data):
        self.com.sendall(data)

    def terminal_rows(self):
        return ["".join(self.screen_term.buffer[y][x].data for x in range(80)).rstrip() for y in range(25)]

    def _feed_until_quiet(self, quiet):
        got = self.term.buffer
        self.term.buffer = ""
        while True:
            self.received += got
            self.stream.feed(got)
            try:
                got = self.term.read_nonblocking(65536, timeout=quiet)
            except (pexpect.TIMEOUT, pexpect.EOF):
                return

    def screen_at_end(self):
        """Ends the simulator at a quiet moment of COM1 and returns its last VGA text, rows without
        trailing blanks; the terminal has everything COM1 carried by then."""
        self._feed_until_quiet(0.3)
        self.proc.terminate()
        self.proc.wait(10)
        self._feed_until_quiet(0.3)
        with open(self.screen_file, encoding="cp437") as f:
            return f.read().rstrip("\n").split("\n")

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self._kill()
        self.com.close()
        shutil.rmtree(self.dir, ignore_errors=True)
