#!/usr/bin/env python3
"""The SDK as a module developer gets it: installed with `cmake --install`, a module project outside
the tree (modules/example) builds with find_package(HaldruneSDK), and its module runs in the
simulator as the shell."""
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
args = None
WORK = tempfile.mkdtemp(prefix="hld-sdk-")
atexit.register(shutil.rmtree, WORK, True)


def sh(*cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    assert r.returncode == 0, f"{' '.join(cmd)}: exit {r.returncode}\n{r.stdout}\n{r.stderr}"
    return r.stdout


def install(prefix):
    sh("cmake", "--install", args.build, "--prefix", prefix)
    return prefix


def test_installed_sdk_builds_and_runs_the_example():
    prefix = install(os.path.join(WORK, "prefix"))
    for f in ("include/haldrune.h", "include/haldrune/storage.h", "lib/libhaldrune.a", "bin/mkmodule",
              "lib/cmake/HaldruneSDK/HaldruneSDKConfig.cmake", "lib/cmake/HaldruneSDK/module.cmake"):
        assert os.path.exists(os.path.join(prefix, f)), f
    # A copy outside the tree: nothing of the loader's sources or build is reachable from there.
    src = shutil.copytree(os.path.join(ROOT, "modules", "example"), os.path.join(WORK, "hello"))
    build = os.path.join(WORK, "hello-build")
    sh("cmake", "-S", src, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}")
    sh("cmake", "--build", build)
    lmd = os.path.join(build, "hellomod.lmd")
    # The container is bzip2 after its header records: the stream decompresses to a PE image.
    with open(lmd, "rb") as f:
        data = f.read()
    header = int.from_bytes(data[8:12], "big")
    image = subprocess.run(["bzip2", "-dc"], input=data[header:], capture_output=True, check=True).stdout
    assert image[:2] == b"MZ", image[:2]

    disk = os.path.join(WORK, "disk.img")
    cfg = os.path.join(WORK, "FWLDR.CFG")
    with open(cfg, "w", newline="") as f:
        f.write("[fwldr]\r\nShell=hellomod.lmd\r\nSerialConsole=FALSE\r\n")
    shutil.copy(lmd, os.path.join(WORK, "HELLOMOD.LMD"))
    sh(os.path.join(ROOT, "tools", "mkimage"), "--build", args.build, disk, os.path.join(WORK, "HELLOMOD.LMD"), cfg)
    screen = os.path.join(WORK, "screen.txt")
    subprocess.run([os.path.join(args.build, "dist", "haldrune-sim"), "--quiet", "--disk", disk, "--timeout", "8",
                    "--dump-screen", screen], capture_output=True, timeout=60)
    with open(screen, encoding="latin-1") as f:
        text = f.read()
    assert "Loading hellomod.lmd" in text and "hello from a module" in text, text


if __name__ == "__main__":
    args = harness.parse_options()
    sys.exit(harness.run([test_installed_sdk_builds_and_runs_the_example],
                         args.only))
