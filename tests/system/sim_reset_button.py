#!/usr/bin/env python3
"""The start-up factory reset in haldrune-sim: the reset button of models 4 and 7 held from power-on
for long enough and too briefly; the volume read back with mtools afterwards."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import qemu_modules  # noqa: E402

args = None
STATE = {"FWCORE.CFG": "core settings\r\n", "PASSWD": "alice:0:MD5::\n", "LEASE.DAT": "leases\r\n"}


def factory_archive():
    work = tempfile.mkdtemp(dir=qemu_modules.WORK)
    with open(os.path.join(work, "fwldr.cfg"), "wb") as f:
        f.write(b"[fwldr]\r\nFactory=1\r\n")
    with open(os.path.join(work, "core.cfg"), "wb") as f:
        f.write(b"<core/>\r\n")
    tar = os.path.join(work, "factory.def")
    subprocess.run(["tar", "--format=ustar", "-cf", tar, "-C", work, "fwldr.cfg", "core.cfg"], check=True)
    with open(tar, "rb") as f:
        return f.read()


def boot(model, button):
    files = {"FWLDR.CFG": f"[fwldr]\r\nFirewallType={model}\r\nSerialConsole=FALSE\r\n",
             "FACTORY.DEF": factory_archive(), "KEEP.TXT": "keep\r\n"}
    files.update(STATE)
    img = qemu_modules.make_image(files)
    screen = img + ".screen"
    # The serial button's polls only read a port, which the simulator's idle detection does not count
    # as activity: those boots run for a fixed time instead.
    ends = ["--timeout", "10"] if button.startswith("ri:") else ["--exit-on-halt", "--timeout", "30"]
    subprocess.run([os.path.join(args.build, "dist", "haldrune-sim"), "--quiet", "--disk", img, *ends,
                    "--reset-button", button, "--dump-screen", screen], capture_output=True, timeout=90)
    with open(screen, encoding="latin-1") as f:
        return img, f.read()


def mtype(img, name):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
    out = subprocess.run(["mtype", "-i", img + "@@1048576", "::" + name], capture_output=True, env=env)
    return out.stdout if out.returncode == 0 else None


def test_held_button_resets_and_short_presses_do_not():
    for model, button, reset in (("HWT04", "pci:2", True), ("HWT04", "pci:0", False),
                                 ("HWT07", "ri:4", True), ("HWT07", "ri:2", False), ("HWT05", "pci:5", False)):
        img, text = boot(model, button)
        # No core and no shell on this image: the boot ends in the final failure.
        assert "Execution of 'tolvanri.lmd' failed:" in text, (model, button, text)
        if reset:
            assert "Resetting to factory defaults...Done" in text, (model, button, text)
            assert mtype(img, "FWLDR.CFG") == b"[fwldr]\r\nFactory=1\r\n", (model, button)
            assert mtype(img, "CORE.CFG") == b"<core/>\r\n"
            for name in STATE:
                assert mtype(img, name) is None, (model, button, name)
        else:
            assert "Resetting to factory defaults" not in text, (model, button, text)
            for name, content in STATE.items():
                assert mtype(img, name) == content.encode(), (model, button, name)
        assert mtype(img, "KEEP.TXT") == b"keep\r\n"


TESTS = [test_held_button_resets_and_short_presses_do_not]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args
    sys.exit(harness.run(TESTS, args.only))
