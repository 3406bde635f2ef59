"""haldrune-sim with COM1 on a Unix socket, driven like ConsoleQemu: pexpect on the terminal side, its
bytes rendered by pyte. The simulator writes its VGA text when it ends, for the last comparison."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
from terminal import SerialTerminal, connect_unix  # noqa: E402


class SimConsole(SerialTerminal):
    def __init__(self, sim, image, extra=()):
        """extra: further options of the simulator (a front panel, say)."""
        self.dir = tempfile.mkdtemp(prefix="hld-scon-")
        path = os.path.join(self.dir, "com1.sock")
        self.screen_file = os.path.join(self.dir, "screen.txt")
        self.proc = subprocess.Popen([sim, "--disk", image, "--quiet", "--com1", path,
                                      "--dump-screen", self.screen_file, *extra],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        atexit.register(self._kill)
        self._attach_terminal(connect_unix(path, self.proc, "haldrune-sim"))

    def screen_at_end(self):
        """Ends the simulator at a quiet moment of COM1 and returns its last VGA text, rows without
        trailing blanks; the terminal has everything COM1 carried by then."""
        self.drain(0.3)
        self.proc.terminate()
        self.proc.wait(10)
        self.drain(0.3)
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
