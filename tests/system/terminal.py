"""The operator's VT100 terminal on COM1, for the system tests: pexpect reads a connected socket,
pyte renders what arrives. QEMU's and the simulator's console drivers share it."""
import socket
import time

import pexpect
import pexpect.fdpexpect
import pyte


def connect_unix(path, proc, what, detail=lambda: ""):
    """A socket connected to path, which the process proc creates; waits up to 10 s. The error of a
    process that does not start says what it was and detail()."""
    deadline = time.monotonic() + 10
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError(f"{what} did not start: {detail()}")
            time.sleep(0.02)


class SerialTerminal:
    def _attach_terminal(self, com):
        self.com = com
        self.term = pexpect.fdpexpect.fdspawn(com.fileno(), encoding="cp437", codec_errors="replace", timeout=30)
        self.received = ""   # every byte seen on COM1, decoded one to one
        self.screen_term = pyte.Screen(80, 25)
        # ESC E is the console's line feed: with LNM it also returns the carriage, as NEL does.
        self.screen_term.set_mode(pyte.modes.LNM)
        self.stream = pyte.Stream(self.screen_term)

    def _take(self):
        text = self.term.before + (self.term.after if isinstance(self.term.after, str) else "")
        self.received += text
        self.stream.feed(text)

    def expect(self, text, timeout=30):
        """Waits for text on COM1 and feeds everything up to it to the terminal. A line feed goes
        out as ESC E."""
        needle = text.replace("\n", "\x1bE")
        try:
            self.term.expect_exact(needle, timeout=timeout)
        except pexpect.TIMEOUT:
            raise AssertionError(f"COM1 never showed {needle!r}; got:\n{self.received + self.term.before!r}")
        self._take()

    def drain(self, quiet=0.3):
        """Feeds what is buffered and what arrives until the line has been quiet for a while."""
        got = self.term.buffer
        self.term.buffer = ""
        # pexpect keeps its own copy of what the last expect left over; without clearing it, the
        # next expect hands those bytes back and they are counted twice.
        self.term._before = self.term.buffer_type()
        while True:
            self.received += got
            self.stream.feed(got)
            try:
                got = self.term.read_nonblocking(65536, timeout=quiet)
            except (pexpect.TIMEOUT, pexpect.EOF):
                return

    def send(self, data):
        self.com.sendall(data)

    def terminal_rows(self):
        return ["".join(self.screen_term.buffer[y][x].data for x in range(80)).rstrip() for y in range(25)]
