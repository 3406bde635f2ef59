#!/usr/bin/env python3
"""Boots the MBR and the FAT12/FAT16 volume boot records in qemu-system-i386 from images made by
tools/mkimage. HALDRUNE.BIN is a stand-in built here (payload.S, payload.c): it checks the machine
state the boot stub hands over and reports on COM1. Every image passes fsck.fat -n first."""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.dirname(HERE))
import harness  # noqa: E402
from qemu import Qemu  # noqa: E402

MKIMAGE = os.path.join(ROOT, "tools", "mkimage")
PAD_BYTES = 200 * 1024
SEED = 0x1234567
BSS_BYTES = 64 * 1024
EXIT_DEVICE = ["-device", "isa-debug-exit,iobase=0xf4,iosize=4"]
MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
args = None
work = None


def run(cmd, **kw):
    result = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if result.returncode:
        raise AssertionError(f"{' '.join(cmd)}: exit {result.returncode}\n{result.stdout}{result.stderr}")
    return result


# ---- the stand-in loader ----

_payloads = {}


def payload(memory="bss"):
    """HALDRUNE.BIN stand-in; memory='bss' gives a memory_size past the file, 'small' one below."""
    if memory not in _payloads:
        d = tempfile.mkdtemp(dir=work)
        x, words = SEED, []
        for _ in range(PAD_BYTES // 4):
            x = (x * 1103515245 + 12345) & 0xFFFFFFFF
            words.append(x)
        with open(os.path.join(d, "pad.bin"), "wb") as f:
            f.write(struct.pack(f"<{len(words)}I", *words))
        memsize = "(__bss_end - 0x100000)" if memory == "bss" else "0x1000"
        elf = os.path.join(d, "payload.elf")
        run(["gcc", "-m32", "-ffreestanding", "-fno-pic", "-fno-stack-protector", "-O2", "-Wall",
             "-Wextra", "-Werror", "-nostdlib", "-static", f"-DPAD_BYTES={PAD_BYTES}",
             f"-DSEED={SEED}", f"-DBSS_BYTES={BSS_BYTES}", f"-DMEMORY_SIZE={memsize}", f"-I{d}",
             "-Wl,-T," + os.path.join(HERE, "payload.ld"), "-Wl,--build-id=none",
             "-Wl,--no-warn-rwx-segments",
             os.path.join(HERE, "payload.S"), os.path.join(HERE, "payload.c"), "-o", elf])
        out = os.path.join(d, "HALDRUNE.BIN")
        run(["objcopy", "-O", "binary", elf, out])
        _payloads[memory] = out
    return _payloads[memory]


def header(path):
    with open(path, "rb") as f:
        data = f.read(220)
    magic, size, entry, memory = struct.unpack_from("<4I", data)
    return {"magic": magic, "entry": entry, "memory_size": memory, "file_size": os.path.getsize(path)}


# ---- images ----

def build_dir(loader=None):
    """A build directory for mkimage --build: the real boot sectors, the given HALDRUNE.BIN."""
    d = tempfile.mkdtemp(dir=work)
    os.mkdir(os.path.join(d, "dist"))
    for name in ("mbr.bin", "vbr16.bin", "vbr12.bin"):
        shutil.copy(os.path.join(args.build, "dist", name), os.path.join(d, "dist", name))
    if loader:
        shutil.copy(loader, os.path.join(d, "dist", "HALDRUNE.BIN"))
    return d


def volume_offset(image):
    with open(image, "rb") as f:
        mbr = f.read(512)
    return 0 if mbr[0] == 0xEB else struct.unpack_from("<I", mbr, 446 + 8)[0] * 512


def fsck(image):
    offset = volume_offset(image)
    if offset == 0:
        part = image
    else:
        part = image + ".part"
        with open(image, "rb") as src, open(part, "wb") as dst:
            src.seek(offset)
            chunk = 1 << 20
            while block := src.read(chunk):
                if block.count(0) == len(block):
                    dst.seek(len(block), os.SEEK_CUR)  # keep the copy sparse
                else:
                    dst.write(block)
            dst.truncate()
    result = subprocess.run(["fsck.fat", "-n", part], capture_output=True, text=True)
    assert result.returncode == 0, f"fsck.fat -n {image}: {result.stdout}{result.stderr}"
    if part != image:
        os.unlink(part)


def mkimage(options, files=(), loader=None):
    image = os.path.join(tempfile.mkdtemp(dir=work), "disk.img")
    cmd = [MKIMAGE, *options, "--build", build_dir(loader)]
    if loader is None:
        cmd.append("--no-loader")
    run(cmd + [image, *files])
    fsck(image)
    return image


def mtools(image, *cmd):
    run([cmd[0], "-i", f"{image}@@{volume_offset(image)}", *cmd[1:]], env=MTOOLS_ENV)


def data_file(name, size, byte):
    path = os.path.join(tempfile.mkdtemp(dir=work), name)
    with open(path, "wb") as f:
        f.write(bytes([byte]) * size)
    return path


def bpb(image):
    with open(image, "rb") as f:
        f.seek(volume_offset(image))
        sector = f.read(512)
    fields = struct.unpack_from("<HBHBHHBHHHI", sector, 11)
    keys = ("bps", "spc", "reserved", "fats", "root", "total16", "media", "fatsize", "spt",
            "heads", "hidden")
    return dict(zip(keys, fields)) | {"type": sector[54:62].decode()}


def loader_chain(image):
    """Cluster chain of HALDRUNE.BIN, read straight from the FAT."""
    b = bpb(image)
    with open(image, "rb") as f:
        f.seek(volume_offset(image) + b["reserved"] * 512)
        fat = f.read(b["fatsize"] * 512)
        f.seek(volume_offset(image) + (b["reserved"] + b["fats"] * b["fatsize"]) * 512)
        root = f.read(b["root"] * 32)
    fat12 = b["type"].startswith("FAT12")
    entry = next(root[i:i + 32] for i in range(0, len(root), 32) if root[i:i + 11] == b"HALDRUNEBIN")
    cluster, chain = struct.unpack_from("<H", entry, 26)[0], []
    while 2 <= cluster < (0xFF7 if fat12 else 0xFFF7):
        chain.append(cluster)
        if fat12:
            word = struct.unpack_from("<H", fat, cluster + cluster // 2)[0]
            cluster = word >> 4 if cluster & 1 else word & 0xFFF
        else:
            cluster = struct.unpack_from("<H", fat, 2 * cluster)[0]
    return chain


def patch(image, offset, data):
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(data)


def replace_vbr_code(image, vbr):
    """Installs other boot code over the volume's, keeping its BPB (as formatting does)."""
    offset = volume_offset(image)
    patch(image, offset, vbr[:3])
    patch(image, offset + 62, vbr[62:])


def dist_sector(name):
    with open(os.path.join(args.build, "dist", name), "rb") as f:
        return f.read()


# ---- booting ----

def boot(image, floppy=False, timeout=20):
    """Boots until the stand-in reports and exits QEMU; returns its serial line."""
    q = Qemu(image, floppy=floppy, extra=EXIT_DEVICE)
    try:
        q.wait_exit(timeout)
        text = q.serial()
        if q.proc.poll() is None:
            raise AssertionError(f"no exit within {timeout} s; serial {text!r}; screen:\n{q.screen()}")
    finally:
        q.close()
    lines = [line for line in text.splitlines() if line.startswith("STUB-")]
    assert len(lines) == 1, f"serial output: {text!r}"
    return lines[0].strip()


def boot_screen(image, needle, floppy=False, also=()):
    """Boots an image that must stop with a message (needle, or one of also); returns the screen."""
    q = Qemu(image, floppy=floppy, extra=EXIT_DEVICE)
    try:
        deadline = time.monotonic() + 15
        while True:
            screen = q.screen()
            if any(text in screen for text in (needle, *also)):
                break
            assert time.monotonic() < deadline and q.proc.poll() is None, \
                f"screen never showed {needle!r}; last screen:\n{screen}"
            time.sleep(0.1)
        time.sleep(0.3)
        assert q.proc.poll() is None, "QEMU exited: the boot went on after the message"
        assert "STUB-" not in q.serial(), q.serial()
        return screen
    finally:
        q.close()


def check_report(line, loader, drive):
    m = re.fullmatch(r"STUB-OK drive=(\S+) load=(\S+) loaded=(\S+) reserved=(\S+) file=(\S+) "
                     r"name=(\S+) esp=(\S+)", line)
    assert m, line
    h = header(loader)
    assert int(m[1], 16) == drive, line
    assert int(m[2], 16) == 0x100000, line
    assert int(m[3], 16) == max(h["file_size"], h["memory_size"]), (line, h)
    assert int(m[4], 16) == 0, line
    assert int(m[5], 16) == h["file_size"], (line, h)
    assert m[6] == "StubTest.lmd", line


def vbr16_without_extended_reads():
    """vbr16 whose extended read asks for an unknown INT 13h function, so every read goes CHS."""
    code = bytearray(dist_sector("vbr16.bin"))
    ext_read = bytes.fromhex("b4428a5624")  # mov $0x42,%ah; mov BPB_DRIVE(%bp),%dl
    assert code.count(ext_read) == 1, "extended read not found in vbr16.bin"
    i = code.index(ext_read)
    code[i + 1] = 0x7F
    return bytes(code)


# ---- tests ----

def fragmented(image, loader, filler=0):
    """Lays HALDRUNE.BIN out over a hole left by a deleted file and the space after another."""
    if filler:
        mtools(image, "mcopy", data_file("FILLER.DAT", filler, 0xAA), "::FILLER.DAT")
    mtools(image, "mcopy", data_file("HOLE.DAT", 70 * 1024, 0x11), "::HOLE.DAT")
    mtools(image, "mcopy", data_file("KEEP.DAT", 30 * 1024, 0x22), "::KEEP.DAT")
    mtools(image, "mdel", "::HOLE.DAT")
    mtools(image, "mcopy", loader, "::HALDRUNE.BIN")
    fsck(image)
    chain = loader_chain(image)
    gaps = sum(1 for a, b in zip(chain, chain[1:]) if b != a + 1)
    assert gaps >= 1, f"HALDRUNE.BIN is not fragmented: {chain[:4]}..."
    return chain


BOOTS = [
    # name, mkimage options, boot from the floppy drive, expected drive, layout
    ("fat16_64mib", [], False, 0x80, None),
    ("fat16_400mib_fragmented_above_cluster_32768", ["--size", "400"], False, 0x80, 300 << 20),
    ("fat16_64mib_fragmented", [], False, 0x80, 0),
    ("fat12_floppy", ["--floppy"], True, 0x00, None),
    ("fat12_floppy_fragmented", ["--floppy"], True, 0x00, 0),
    ("fat12_hd_16mib", ["--fat12-hd"], False, 0x80, None),
    ("fat12_hd_64mib_fragmented", ["--fat12-hd", "--size", "64"], False, 0x80, 0),
]


def make_boot_test(name, options, floppy, drive, layout):
    def test():
        loader = payload()
        if layout is None:
            image = mkimage(options, loader=loader)
        else:
            image = mkimage(options)
            chain = fragmented(image, loader, layout)
            if layout:
                assert min(chain) > 32768, f"first cluster {min(chain)}"
        check_report(boot(image, floppy=floppy), loader, drive)
    test.__name__ = f"test_boot_{name}"
    return test


def test_loaded_size_is_the_file_when_memory_size_is_smaller():
    loader = payload(memory="small")
    assert header(loader)["memory_size"] < header(loader)["file_size"]
    check_report(boot(mkimage([], loader=loader)), loader, 0x80)


def test_chs_reads_when_the_bios_has_no_extended_reads():
    # 64 MiB: 16 heads; 1024 MiB: 64 heads (LBA translation). The BPB geometry must be the BIOS's.
    loader = payload()
    for size in ("64", "1024"):
        image = mkimage(["--size", size], loader=loader)
        replace_vbr_code(image, vbr16_without_extended_reads())
        check_report(boot(image), loader, 0x80)


def test_bpb_geometry_is_what_seabios_reports():
    probe_obj = os.path.join(work, "probe.o")
    probe = os.path.join(work, "probe.bin")
    run(["gcc", "-m32", "-c", os.path.join(HERE, "probe.S"), "-o", probe_obj])
    run(["ld", "-m", "elf_i386", "-Ttext", "0x7c00", "--oformat", "binary", probe_obj, "-o", probe])
    with open(probe, "rb") as f:
        code = f.read(440)
    cases = [(["--fat12-hd"], True), (["--fat12-hd", "--size", "4"], True), ([], True),
             (["--size", "256"], True), (["--size", "600"], True), (["--size", "2047"], True),
             (["--floppy"], False)]
    for options, extensions in cases:
        image = mkimage(options)
        fields = bpb(image)
        patch(image, 0, code)  # keeps the partition table, from which QEMU guesses the geometry
        q = Qemu(image, floppy="--floppy" in options)
        try:
            deadline = time.monotonic() + 10
            while "\n" not in q.serial() and time.monotonic() < deadline:
                time.sleep(0.05)
            out = q.serial()
        finally:
            q.close()
        m = re.search(r"GEOM (\w\w) (\w{4}) (\w{4}) (\w{4})", out)
        assert m, out
        cx, dx, ext = int(m[2], 16), int(m[3], 16), int(m[4], 16)
        geometry = ((dx >> 8) + 1, cx & 63)
        assert geometry == (fields["heads"], fields["spt"]), (options, geometry, fields)
        assert (ext == 0xAA55) == extensions, (options, hex(ext))


def test_missing_loader_is_reported():
    for options, floppy in (([], False), (["--floppy"], True)):
        image = mkimage(options, files=[data_file("OTHER.BIN", 1000, 0x90)])
        boot_screen(image, "HALDRUNE.BIN not found", floppy=floppy)


def test_refusals_print_bad_loader():
    good = payload()
    with open(good, "rb") as f:
        data = bytearray(f.read())
    data[0:4] = b"HLDX"
    bad_magic = os.path.join(tempfile.mkdtemp(dir=work), "HALDRUNE.BIN")
    with open(bad_magic, "wb") as f:
        f.write(data)
    too_large = data_file("HALDRUNE.BIN", 460 * 1024, 0x48)  # above 0x30000..0x9F000
    with open(too_large, "r+b") as f:
        f.write(bytes(data[:220]))
    for loader in (bad_magic, too_large):
        boot_screen(mkimage([], loader=loader), "Bad loader")
    # Formatting copies the boot code of the default drive, FAT12 or not. Decoding the FAT as the
    # other type may lead the chain off the disk before the type check refuses the volume.
    for options, other in (([], "vbr12.bin"), (["--floppy"], "vbr16.bin")):
        image = mkimage(options, loader=good)
        replace_vbr_code(image, dist_sector(other))
        boot_screen(image, "Bad loader", floppy="--floppy" in options, also=["Disk error"])


def test_read_errors_are_reported():
    loader = payload()
    image = mkimage([], loader=loader)
    # The volume claims to start far beyond the disk's end: every VBR read fails.
    patch(image, volume_offset(image) + 28, struct.pack("<I", 2048 + 1000000))
    boot_screen(image, "Disk error")
    image = mkimage([], loader=loader)
    patch(image, 446 + 8, struct.pack("<I", 0x7FFFFF00))  # MBR: partition beyond the disk
    boot_screen(image, "Disk read error")


def test_mbr_needs_an_active_partition_with_a_boot_record():
    loader = payload()
    image = mkimage([], loader=loader)
    patch(image, 446, b"\x00")
    boot_screen(image, "No active partition")
    image = mkimage([], loader=loader)
    patch(image, volume_offset(image) + 510, b"\x00\x00")
    boot_screen(image, "Invalid boot record")


def with_master_program(image):
    """The master boot program of formatted hard disks in front of the image's partition table."""
    master = dist_sector("master.bin")
    assert len(master) == 218
    patch(image, 0, master + bytes(440 - 218))
    return image


def test_master_boot_program_boots_the_active_partition():
    loader = payload()
    check_report(boot(with_master_program(mkimage([], loader=loader))), loader, 0x80)
    # The active entry need not be the first; the ones around it are empty.
    image = with_master_program(mkimage([], loader=loader))
    with open(image, "rb") as f:
        f.seek(446)
        entry = f.read(16)
    patch(image, 446, bytes(16) + entry)
    check_report(boot(image), loader, 0x80)


def test_master_boot_program_refusals():
    loader = payload()
    cases = [
        (b"\x80", 446 + 16, "Invalid partition table"),   # a second active entry
        (b"\x01", 446 + 48, "Invalid partition table"),   # any other flag after it
        (b"\x00", 446, "No bootable device"),             # no active entry: INT 18h
    ]
    for data, offset, needle in cases:
        image = with_master_program(mkimage([], loader=loader))
        patch(image, offset, data)
        boot_screen(image, needle, also=["Boot failed", "No bootable device"] if needle != "Invalid partition table" else ())
    image = with_master_program(mkimage([], loader=loader))
    with open(image, "rb") as f:
        f.seek(446)
        entry = bytearray(f.read(16))
    entry[0] = 0x7F                                      # a flag that is neither 0x80 nor 0 before it
    patch(image, 446, bytes(entry) + bytes([0x80]) + bytes(entry[1:]))
    boot_screen(image, "Invalid partition table")
    image = with_master_program(mkimage([], loader=loader))
    patch(image, 446 + 1, bytes([15, 63 | 0xC0, 0xFF]))  # start beyond the disk: every read fails
    boot_screen(image, "Error loading operating system")
    image = with_master_program(mkimage([], loader=loader))
    patch(image, volume_offset(image) + 510, b"\x00\x00")
    boot_screen(image, "Missing operating system")


def test_mkimage_images_keep_table_bpb_and_install_code():
    loader = payload()
    mbr, vbr16, vbr12 = (dist_sector(n) for n in ("mbr.bin", "vbr16.bin", "vbr12.bin"))
    for options, vbr, fat in (([], vbr16, "FAT16   "), (["--fat12-hd"], vbr12, "FAT12   "),
                              (["--floppy"], vbr12, "FAT12   ")):
        image = mkimage(options, files=[data_file("readme.txt", 10, 0x41)], loader=loader)
        with open(image, "rb") as f:
            sector0 = f.read(512)
            f.seek(volume_offset(image))
            boot_sector = f.read(512)
        fields = bpb(image)
        assert fields["type"] == fat and fields["reserved"] == 1 and fields["bps"] == 512, fields
        assert boot_sector[:3] == vbr[:3] and boot_sector[62:] == vbr[62:], options
        if "--floppy" in options:
            assert fields["hidden"] == 0 and fields["total16"] == 2880 and fields["media"] == 0xF0
        else:
            assert sector0[:440] == mbr[:440], options
            entry = sector0[446:462]
            assert entry[0] == 0x80 and entry[4] in (0x01, 0x04, 0x06), entry.hex()
            assert struct.unpack_from("<I", entry, 8)[0] == 2048 == fields["hidden"], fields
        listing = subprocess.run(["mdir", "-b", "-i", f"{image}@@{volume_offset(image)}", "::"],
                                 check=True, capture_output=True, text=True, env=MTOOLS_ENV).stdout
        assert sorted(listing.split()) == ["::/HALDRUNE.BIN", "::/README.TXT"], listing


def test_mkimage_refuses_bad_arguments():
    build = build_dir(payload())
    image = os.path.join(work, "refused.img")
    for extra in (["--size", "8"], ["--size", "4096"], ["--fat12-hd", "--size", "128"],
                  ["--floppy", "--size", "64"], [image, data_file("toolongname.bin", 1, 0)],
                  [image, data_file("two.dots.x", 1, 0)], ["--bogus"]):
        cmd = [MKIMAGE, "--build", build, *extra]
        if image not in extra:
            cmd.append(image)
        result = subprocess.run(cmd, capture_output=True, text=True)
        assert result.returncode != 0 and "mkimage:" in result.stderr, (extra, result)
        assert not os.path.exists(image), extra


TESTS = [make_boot_test(*case) for case in BOOTS] + [
    test_loaded_size_is_the_file_when_memory_size_is_smaller,
    test_chs_reads_when_the_bios_has_no_extended_reads,
    test_bpb_geometry_is_what_seabios_reports,
    test_missing_loader_is_reported,
    test_refusals_print_bad_loader,
    test_read_errors_are_reported,
    test_mbr_needs_an_active_partition_with_a_boot_record,
    test_master_boot_program_boots_the_active_partition,
    test_master_boot_program_refusals,
    test_mkimage_images_keep_table_bpb_and_install_code,
    test_mkimage_refuses_bad_arguments,
]


def main():
    global args, work
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="build directory with dist/")
    parser.add_argument("--only", help="run the tests whose name contains this")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="hld-bootstub-")
    try:
        return harness.run(TESTS, args.only)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
