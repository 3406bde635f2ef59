#!/usr/bin/env python3
"""The host tools answer --help on standard output with status 0, and refuse bad command lines and bad
input with a status other than 0 and a message naming the problem on standard error (no traceback)."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools")


def main():
    build = sys.argv[sys.argv.index("--build") + 1] if "--build" in sys.argv else os.path.join(ROOT, "build")
    work = tempfile.mkdtemp(prefix="hld-tools-")
    atexit.register(shutil.rmtree, work, True)
    path = lambda name: os.path.join(work, name)  # noqa: E731
    with open(path("damaged.bin"), "wb") as f:
        f.write(b"\x00\x00\x00\x40\x06" + b"2009-05-19 08:00:00" + b"System" + b"short")
    with open(path("text.txt"), "w") as f:
        f.write("no image here\n")
    with open(path("bad_attribute.txt"), "w") as f:
        f.write("FAT_Open\nFAT_Close bogus\n")
    with open(path("bad_name.txt"), "w") as f:
        f.write("FAT_Open\n.globl evil\n")
    with open(path("twice.txt"), "w") as f:
        f.write("FAT_Open\nFAT_Open\n")
    with open(path("latin1.txt"), "wb") as f:
        f.write(b"FAT_Open \xe9\n")
    with open(path("long_name_file.txt"), "w") as f:
        f.write("x\n")
    with open(path("empty.bin"), "wb"):
        pass
    with open(path("stream.bin"), "wb") as f:
        f.write(b"\xfe\x58\xfe\x6c\x00\x00\x79\x1f")
    with open(path("narrow.pbm"), "wb") as f:
        f.write(b"P4\n100 32\n" + bytes(13 * 32))
    with open(path("short.pbm"), "wb") as f:
        f.write(b"P4\n122 32\n" + bytes(16 * 31))
    good_list = os.path.join(ROOT, "loader", "exports.txt")
    img = path("x.img")

    # tool and arguments, expected status (0, or None for any failure), stream, text it must hold
    cases = [
        (["dcon-print", "--help"], 0, "out", "usage: dcon-print FILE"),
        (["dcon-print", "-h"], 0, "out", "usage: dcon-print FILE"),
        (["dcon-print"], None, "err", "usage: dcon-print FILE"),
        (["dcon-print", "a", "b"], None, "err", "usage: dcon-print FILE"),
        (["dcon-print", "--bogus"], None, "err", "unknown option --bogus"),
        (["dcon-print", path("missing.bin")], None, "err", "cannot read " + path("missing.bin")),
        (["dcon-print", work], None, "err", "cannot read " + work),
        (["dcon-print", path("damaged.bin")], 1, "err", "damaged record at offset 0"),
        (["mkmodule", "--help"], 0, "out", "usage: mkmodule"),
        (["mkmodule"], None, "err", "required"),
        (["mkmodule", "--bogus", "x", "-o", path("o.lmd")], None, "err", "unrecognized arguments: --bogus"),
        (["mkmodule", path("missing.dll"), "-o", path("o.lmd")], None, "err", "missing.dll"),
        (["mkmodule", path("text.txt"), "-o", path("o.lmd")], None, "err", "not a loadable image"),
        (["mkmodule", path("text.txt"), "--no-check", "-o", path("no/such/dir/o.lmd")], None, "err",
         "no/such/dir/o.lmd"),
        (["mkmodule", path("text.txt"), "--no-check", "--version", "1.2.3", "-o", path("o.lmd")], None, "err",
         "four numbers"),
        (["mkmodule", path("text.txt"), "--level", "0", "-o", path("o.lmd")], None, "err", "--level"),
        (["genexports.py", "--help"], 0, "out", "usage: genexports.py LIST IMAGE_BASE OUT.S OUT.def"),
        (["genexports.py"], None, "err", "usage: genexports.py"),
        (["genexports.py", path("missing.txt"), "0x100000", path("o.S"), path("o.def")], None, "err",
         "cannot read " + path("missing.txt")),
        (["genexports.py", good_list, "base", path("o.S"), path("o.def")], None, "err", "IMAGE_BASE 'base'"),
        (["genexports.py", good_list, "0x1000000000", path("o.S"), path("o.def")], None, "err", "32 bits"),
        (["genexports.py", path("bad_attribute.txt"), "0", path("o.S"), path("o.def")], None, "err",
         "unknown attribute 'bogus'"),
        (["genexports.py", path("bad_name.txt"), "0", path("o.S"), path("o.def")], None, "err",
         "'.globl' is not a symbol name"),
        (["genexports.py", path("twice.txt"), "0", path("o.S"), path("o.def")], None, "err", "duplicate export"),
        (["genexports.py", path("latin1.txt"), "0", path("o.S"), path("o.def")], None, "err", "cannot read"),
        (["genexports.py", good_list, "0", path("no/dir/o.S"), path("o.def")], None, "err", "cannot write"),
        (["mkimage", "--help"], 0, "out", "Usage: tools/mkimage"),
        (["mkimage"], None, "err", "Usage: tools/mkimage"),
        (["mkimage", "--bogus", img], None, "err", "unknown option --bogus"),
        (["mkimage", "--size"], None, "err", "--size needs a value"),
        (["mkimage", "--size", "lots", img], None, "err", "--size must be a number"),
        (["mkimage", "--build", path("nobuild"), img], None, "err", "is missing"),
        (["mkimage", "--build", build, img, path("missing.txt")], None, "err", "no such file"),
        (["mkimage", "--build", build, img, path("long_name_file.txt")], None, "err", "is not an 8.3 name"),
        (["monitor-view", "--help"], 0, "out", "usage: monitor-view [--scale N] INPUT OUTPUT.png"),
        (["monitor-view"], None, "err", "usage: monitor-view"),
        (["monitor-view", path("stream.bin")], None, "err", "usage: monitor-view"),
        (["monitor-view", "--bogus", path("stream.bin"), path("o.png")], None, "err", "unknown option --bogus"),
        (["monitor-view", "--scale", "0", path("stream.bin"), path("o.png")], None, "err", "--scale needs a number"),
        (["monitor-view", "--scale", "x", path("stream.bin"), path("o.png")], None, "err", "--scale needs a number"),
        (["monitor-view", path("missing.bin"), path("o.png")], None, "err", "cannot read " + path("missing.bin")),
        (["monitor-view", work, path("o.png")], None, "err", "cannot read " + work),
        (["monitor-view", path("empty.bin"), path("o.png")], None, "err", "is empty"),
        (["monitor-view", path("text.txt"), path("o.png")], None, "err", "holds no display command"),
        (["monitor-view", path("narrow.pbm"), path("o.png")], None, "err", "is not a 122 x 32 pixel dump"),
        (["monitor-view", path("short.pbm"), path("o.png")], None, "err", "is not a 122 x 32 pixel dump"),
        (["monitor-view", path("stream.bin"), path("no/dir/o.png")], None, "err", "cannot write " + path("no/dir/o.png")),
        (["monitor-view", "--scale", "1", path("stream.bin"), path("o.png")], 0, "out", ""),
    ]
    # Tools that the build makes, not scripts of the tree.
    built = {"monitor-view": os.path.join(build, "dist", "monitor-view")}
    failed = 0
    for argv, status, stream, needle in cases:
        p = subprocess.run([built.get(argv[0], os.path.join(TOOLS, argv[0]))] + argv[1:], capture_output=True, text=True,
                           errors="replace", timeout=60)
        text = p.stdout if stream == "out" else p.stderr
        problems = []
        if status is None and p.returncode == 0:
            problems.append("status 0 for bad input")
        if status is not None and p.returncode != status:
            problems.append(f"status {p.returncode}, expected {status}")
        if needle not in text:
            problems.append(f"{needle!r} not on std{stream}")
        if "Traceback" in p.stderr:
            problems.append("a traceback")
        if status == 0 and p.stderr:
            problems.append("output on stderr")
        if problems:
            failed += 1
            print(f"FAIL {' '.join(argv)}: {'; '.join(problems)}\n  stdout: {p.stdout[:300]!r}\n"
                  f"  stderr: {p.stderr[:300]!r}")
        else:
            print(f"ok   {' '.join(argv)}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
