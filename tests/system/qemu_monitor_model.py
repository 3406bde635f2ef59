"""A model of the serial status monitor's display module for QEMU runs: it listens on a Unix socket
that QEMU's second serial port connects to, records every byte the loader sends (with its arrival
time), splits the stream into the module's commands and answers an image upload the way the module
does (it echoes each value; after the size it gives its go-ahead 0x01).

Also the image files of the module's tool: a bitmap header whose fields lie 2 bytes further on than in
the common layout, and the column-major bit stream the module expects for a picture."""
import os
import socket
import struct
import threading
import time

# Whole length of each command from its 0xFE.
COMMAND_LENGTH = {0x58: 2, 0x70: 4, 0x6C: 6, 0x63: 3, 0x78: 7, 0x62: 5, 0x5E: 3}
CLEAR, PIXEL, LINE, COLOUR, RECTANGLE, SHOW_IMAGE, STORE_IMAGE = 0x58, 0x70, 0x6C, 0x63, 0x78, 0x62, 0x5E


class Upload:
    def __init__(self, number, start):
        self.number = number
        self.size = self.width = self.height = None
        self.data = bytearray()
        self.start = start      # arrival time of its 0xFE
        self.end = None         # arrival time of its last byte, once complete
        self.first = None       # index of its 0xFE in the recorded stream
        self.last = None        # index of its last byte

    @property
    def complete(self):
        return self.end is not None


class ModuleModel:
    def __init__(self, path, answer=True):
        self.path = path
        self.answer = answer
        self.stream = bytearray()
        self.times = []
        self.commands = []      # (index in the stream, bytes) of each command
        self.replies = []       # (index of the byte answered, reply length, time it was sent)
        self.uploads = []
        self.protocol_errors = []
        self.closed = threading.Event()
        self._lock = threading.Lock()
        self._cmd = bytearray()
        self._up = None
        self._step = 0
        self._marker = False
        self._left = 0
        if os.path.exists(path):
            os.unlink(path)
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(path)
        self._server.listen(1)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        conn, _ = self._server.accept()
        with conn:
            while True:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    break
                if not chunk:
                    break
                now = time.monotonic()
                replies = bytearray()
                with self._lock:
                    for b in chunk:
                        self._feed(b, now, replies)
                if replies and self.answer:
                    try:
                        with self._lock:
                            self.replies.append((len(self.stream) - 1, len(replies), time.monotonic()))
                        conn.sendall(bytes(replies))
                    except OSError:
                        break
        self.closed.set()

    def _feed(self, b, now, replies):
        index = len(self.stream)
        self.stream.append(b)
        self.times.append(now)
        if self._up is not None:
            self._feed_upload(b, now, index, replies)
            return
        if not self._cmd:
            if b == 0xFE:
                self._cmd.append(b)
            else:
                self.protocol_errors.append((index, b, "outside a command"))
            return
        self._cmd.append(b)
        length = COMMAND_LENGTH.get(self._cmd[1])
        if length is None:
            self.protocol_errors.append((index, b, "unknown command"))
            self._cmd = bytearray()
            return
        if len(self._cmd) < length:
            return
        start = index - length + 1
        self.commands.append((start, bytes(self._cmd)))
        if self._cmd[1] == STORE_IMAGE:
            self._up = Upload(self._cmd[2], self.times[start])
            self._up.first = start
            self.uploads.append(self._up)
            self._step, self._marker = 0, True
            replies.append(self._cmd[2])
        self._cmd = bytearray()

    def _finish(self, now, index):
        self._up.end, self._up.last = now, index
        self._up = None

    def _feed_upload(self, b, now, index, replies):
        up = self._up
        if self._marker:
            self._marker = False
            if b != 0x01:
                self.protocol_errors.append((index, b, "no 0x01 marker"))
            if self._step == 6:
                self._step = 7
            if self._step >= 7 and self._left == 0:
                self._finish(now, index)
            return
        if self._step == 0:
            up.size = b
        elif self._step == 1:
            up.size |= b << 8
        elif self._step in (2, 3):
            if b != 0xFF:
                self.protocol_errors.append((index, b, "not 0xFF"))
        elif self._step == 4:
            up.width = b
        elif self._step == 5:
            up.height = b
            self._left = max(up.size - 4, 0)
        else:
            up.data.append(b)
            self._left -= 1
        replies.append(b)
        if self._step == 1:
            replies.append(0x01)
        if self._step < 7:
            self._step += 1
        self._marker = self._step != 2

    def snapshot(self):
        with self._lock:
            return bytes(self.stream), list(self.commands), list(self.uploads), list(self.protocol_errors)

    def paced_upload(self, up, byte_time):
        """Replays an upload on a line that carries one byte per byte_time in each direction (QEMU's UART
        does not pace itself): each byte of the loader starts when the line is free, but not before the
        loader sent it, counted from the moment it saw the last reply; each reply follows the byte it
        answers. Returns (line time the upload's bytes need, time it took on such a line)."""
        with self._lock:
            times, replies = list(self.times), list(self.replies)
        answers = {}
        for index, length, sent in replies:
            answers.setdefault(index, []).append((length, sent))
        clock = back_free = busy = 0.0
        anchor_real, anchor_line = times[up.first], 0.0
        for i in range(up.first, up.last + 1):
            start = max(clock, anchor_line + (times[i] - anchor_real))
            clock = start + byte_time
            busy += byte_time
            for length, sent in answers.get(i, ()):
                reply_start = max(clock, back_free)
                back_free = reply_start + length * byte_time
                busy += length * byte_time
                anchor_real, anchor_line = sent, back_free
        return busy, max(clock, back_free)

    def wait_for(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if predicate(self):
                    return True
            time.sleep(0.05)
        return False

    def close(self):
        self._server.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


def bmp(width, height, lit, layout="module", size=None):
    """A 1-bit picture file, black (palette 0, pixel bit 0) where lit. layout "module" puts the
    fields 2 bytes further on than the common header, as the status monitor reads them; "common"
    is the usual 54-byte header."""
    stride = ((width + 7) // 8 + 3) & ~3
    rows = b""
    for y in reversed(range(height)):  # bottom row first
        row = bytearray(b"\xff" * stride)
        for x in range(width):
            if (x, y) in lit:
                row[x // 8] &= ~(0x80 >> (x % 8)) & 0xFF
        rows += bytes(row)
    palette = b"\x00\x00\x00\x00\xff\xff\xff\x00"
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 1, 0, len(rows), 2835, 2835, 2, 0)
    if layout == "module":
        offset = 16 + len(info) + len(palette)
        data = b"BM\0\0" + struct.pack("<III", offset + len(rows), 0, offset) + info + palette
    else:
        offset = 14 + len(info) + len(palette)
        data = b"BM" + struct.pack("<IHHI", offset + len(rows), 0, 0, offset) + info + palette
    data += rows
    if size:
        data += b"\0" * (size - len(data))
    return data


def image_file(rows):
    """The image file of a picture given as rows, top first, '#' for a dark pixel."""
    lit = {(x, y) for y, row in enumerate(rows) for x, c in enumerate(row) if c == "#"}
    return bmp(len(rows[0]), len(rows), lit)


def bit_stream(rows):
    """Bit x * height + y set for each dark pixel (x, y), y = 0 the top row."""
    height, width = len(rows), len(rows[0])
    out = bytearray((width * height + 7) // 8)
    for x in range(width):
        for y in range(height):
            if rows[y][x] == "#":
                n = x * height + y
                out[n // 8] |= 1 << (n % 8)
    return bytes(out)


def logo_rows(width=122, height=32):
    """A picture with a frame, a diagonal and a checked block, so that row order and column order both
    show in the bit stream."""
    rows = []
    for y in range(height):
        row = ""
        for x in range(width):
            frame = x in (0, width - 1) or y in (0, height - 1)
            diagonal = x == y * 3
            block = 80 <= x < 100 and 8 <= y < 20 and (x + y) % 2 == 0
            row += "#" if frame or diagonal or block else "."
        rows.append(row)
    return rows
