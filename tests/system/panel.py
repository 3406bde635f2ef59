"""Client of the simulator's front-panel control (haldrune-sim --panel SOCKET): hold keypad buttons
and read what the LCD shows. One command line out, one reply line back."""
import socket
import sys
import time

BUTTONS = ("up", "down", "left", "right")


class Lcd:
    """What the panel shows: two lines of 20 characters and the backlight, display and cursor."""

    def __init__(self, reply):
        # The lines are fixed-width, so a '|' on the panel cannot be taken for a separator.
        if len(reply) < 42 or reply[20] != "|" or reply[41] != "|":
            raise ValueError(f"not an lcd reply: {reply!r}")
        self.line1, self.line2 = reply[:20], reply[21:41]
        flags = dict(item.split("=", 1) for item in reply[42:].split("|"))
        self.backlight = flags["backlight"] == "on"
        self.display = flags["display"] == "on"
        self.cursor = flags["cursor"] == "on"

    def __repr__(self):
        return (f"Lcd({self.line1!r}, {self.line2!r}, backlight={self.backlight}, "
                f"display={self.display}, cursor={self.cursor})")


class Panel:
    def __init__(self, path, timeout=10.0):
        """Connects to the socket, waiting up to timeout seconds for the simulator to create it."""
        end = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > end:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self.pending = b""

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while b"\n" not in self.pending:
            data = self.sock.recv(4096)
            if not data:
                raise ConnectionError("the simulator closed the panel control")
            self.pending += data
        reply, self.pending = self.pending.split(b"\n", 1)
        return reply.decode("latin-1")

    def _expect_ok(self, line):
        reply = self.command(line)
        if reply != "ok":
            raise ValueError(f"{line!r}: {reply}")

    def press(self, name):
        """Holds the button down until release()."""
        if name not in BUTTONS:
            raise ValueError(f"no button {name!r}")
        self._expect_ok(f"press {name}")

    def release(self):
        self._expect_ok("release")

    def tap(self, name, hold=0.25):
        self.press(name)
        time.sleep(hold)
        self.release()

    def lcd(self):
        return Lcd(self.command("lcd"))

    def wait_for(self, predicate, timeout=20.0, interval=0.05):
        """Polls lcd() until predicate(lcd) is true; returns that Lcd or raises with the last one."""
        end = time.monotonic() + timeout
        while True:
            shown = self.lcd()
            if predicate(shown):
                return shown
            if time.monotonic() > end:
                raise AssertionError(f"panel never matched; last {shown!r}")
            time.sleep(interval)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main(argv):
    """panel.py SOCKET BUTTON|lcd: taps a keypad button, or prints what the LCD shows."""
    if len(argv) != 3 or argv[2] not in BUTTONS + ("lcd",):
        print(f"usage: {argv[0]} SOCKET up|down|left|right|lcd", file=sys.stderr)
        return 2
    with Panel(argv[1], timeout=2.0) as panel:
        if argv[2] == "lcd":
            shown = panel.lcd()
            print(shown.line1 + "\n" + shown.line2)
        else:
            panel.tap(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
