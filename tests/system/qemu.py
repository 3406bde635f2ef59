"""Drives qemu-system-i386 for the system tests: boots an image, reads guest memory through the
monitor, reads the VGA text screen and talks to the GDB stub."""
import atexit
import os
import shutil
import socket
import subprocess
import tempfile
import time


def symbol_table(elf):
    out = subprocess.run(["nm", "-C", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split(maxsplit=2)
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


class Qemu:
    def __init__(self, image, floppy=False, extra=(), gdb=False, serial_file=None, memory_mib=128,
                 drive=None, reboot=False):
        """drive: the arguments that attach IMAGE ({image} is replaced), instead of an IDE disk or,
        with floppy, a diskette. reboot: a reset restarts the machine instead of ending QEMU."""
        self.dir = tempfile.mkdtemp(prefix="hld-qemu-")
        self.monitor_path = os.path.join(self.dir, "mon.sock")
        self.serial_file = serial_file or os.path.join(self.dir, "serial.log")
        if drive is None:
            drive = ["-drive", f"file={{image}},format=raw,if={'floppy' if floppy else 'ide'}"]
        cmd = ["qemu-system-i386", "-m", str(memory_mib), "-display", "none", *([] if reboot else ["-no-reboot"]),
               *[a.replace("{image}", image) for a in drive], "-boot", "a" if floppy else "c",
               "-serial", f"file:{self.serial_file}",
               "-monitor", f"unix:{self.monitor_path},server,nowait"]
        if gdb:
            self.gdb_port = _free_port()
            cmd += ["-gdb", f"tcp:127.0.0.1:{self.gdb_port}"]
        cmd += list(extra)
        self.start_time = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        atexit.register(self._kill)
        self.mon = None
        deadline = time.monotonic() + 10
        while self.mon is None:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(self.monitor_path)
                self.mon = s
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("QEMU did not start: " + self.output())
                time.sleep(0.02)
        self._read_prompt()

    def output(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stdout.read().decode(errors="replace")

    def _read_prompt(self):
        buf = b""
        self.mon.settimeout(10)
        while not buf.endswith(b"(qemu) "):
            chunk = self.mon.recv(65536)
            if not chunk:
                break
            buf += chunk
        return buf.decode(errors="replace")

    def monitor(self, command):
        self.mon.sendall(command.encode() + b"\n")
        return self._read_prompt()

    def read_phys(self, addr, length):
        path = os.path.join(self.dir, "mem.bin")
        if os.path.exists(path):
            os.unlink(path)
        self.monitor(f'pmemsave {addr} {length} "{path}"')
        with open(path, "rb") as f:
            return f.read()

    def screen_rows(self, rows=25):
        data = self.read_phys(0xB8000, 80 * rows * 2)
        text = bytes(data[0::2]).decode("cp437")
        return [text[i * 80:(i + 1) * 80].rstrip() for i in range(rows)]

    def screen_attrs(self, rows=25):
        data = self.read_phys(0xB8000, 80 * rows * 2)
        return bytes(data[1::2])

    def screen(self, rows=25):
        return "\n".join(self.screen_rows(rows))

    def wait_screen(self, needle, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            text = self.screen()
            if needle in text:
                return text
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"screen never showed {needle!r}; last screen:\n{text}")
            time.sleep(0.1)

    def sendkey(self, name):
        """One key of the local keyboard by its QEMU name ("up", "pgdn", "ctrl-s", ...)."""
        self.monitor("sendkey " + name)

    def type_text(self, text):
        """Types text on the local keyboard, one sendkey per character."""
        for c in text:
            self.sendkey(key_name(c))

    def read_cstring(self, addr, limit=65536):
        data = self.read_phys(addr, limit)
        return data.split(b"\0", 1)[0].decode("latin-1")

    def serial(self):
        with open(self.serial_file, "rb") as f:
            return f.read().decode("latin-1")

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.monitor("quit")
            except OSError:
                pass
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.mon:
            self.mon.close()
        shutil.rmtree(self.dir, ignore_errors=True)


# Characters whose key QEMU names otherwise, and those typed with Shift (US layout).
_KEY_NAMES = {" ": "spc", "-": "minus", "=": "equal", ".": "dot", ",": "comma", "/": "slash", ";": "semicolon",
              "'": "apostrophe", "\\": "backslash", "[": "bracket_left", "]": "bracket_right", "`": "grave_accent",
              "\r": "ret", "\t": "tab"}
_SHIFTED = dict(zip('~!@#$%^&*()_+{}|:"<>?', "`1234567890-=[]\\;',./"))


def key_name(c):
    if c in _SHIFTED:
        return "shift-" + key_name(_SHIFTED[c])
    if c.isupper():
        return "shift-" + c.lower()
    return _KEY_NAMES.get(c, c)


def _free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Gdb:
    """Minimal GDB remote-protocol client: enough to stop, read and write memory and registers."""

    REGS = ["eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip", "eflags",
            "cs", "ss", "ds", "es", "fs", "gs"]

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        # Packets are tiny and strictly request/answer: without this each waits for a delayed ACK.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def _send(self, payload):
        data = payload.encode()
        packet = b"$" + data + b"#" + f"{sum(data) % 256:02x}".encode()
        self.sock.sendall(packet)
        while True:
            c = self._getc()
            if c == b"+":
                return
            if c == b"-":
                self.sock.sendall(packet)

    def _getc(self):
        if not self.buf:
            self.buf = self.sock.recv(65536)
            if not self.buf:
                raise EOFError("gdb stub closed")
        c, self.buf = self.buf[:1], self.buf[1:]
        return c

    def _recv(self):
        while self._getc() != b"$":
            pass
        data = b""
        while True:
            c = self._getc()
            if c == b"#":
                self._getc()
                self._getc()
                self.sock.sendall(b"+")
                return data.decode()
            data += c

    def command(self, payload):
        self._send(payload)
        return self._recv()

    def interrupt(self):
        self.sock.sendall(b"\x03")
        return self._recv()

    def registers(self):
        raw = self.command("g")
        values = [int.from_bytes(bytes.fromhex(raw[i * 8:(i + 1) * 8]), "little") for i in range(16)]
        return dict(zip(self.REGS, values))

    def set_register(self, name, value):
        raw = self.command("g")
        index = self.REGS.index(name)
        raw = raw[:index * 8] + value.to_bytes(4, "little").hex() + raw[(index + 1) * 8:]
        reply = self.command("G" + raw)
        if reply != "OK":
            raise RuntimeError(f"register write refused: {reply}")

    def read(self, addr, length):
        return bytes.fromhex(self.command(f"m{addr:x},{length:x}"))

    def write(self, addr, data):
        reply = self.command(f"M{addr:x},{len(data):x}:{data.hex()}")
        if reply != "OK":
            raise RuntimeError(f"memory write refused: {reply}")

    def cont(self):
        self._send("c")

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        self.sock.close()
