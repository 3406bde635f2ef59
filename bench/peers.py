"""The boot-time peers (SYSLINUX, GRUB 2, the boot-sector floor) for the benchmarks: a writable copy of
the peers folder with the images its scripts build."""
import argparse
import os
import shutil
import subprocess


def options(description):
    """The command line of a boot-time benchmark: --build, --peers, --rounds."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--build", required=True)
    p.add_argument("--peers", default="/work/shared/peers", help="the peers folder (copied, not changed)")
    p.add_argument("--rounds", type=int, default=10)
    return p.parse_args()


def build_copy(source, work, scripts):
    """Copies the peers folder into work and runs the named build scripts there; returns the copy."""
    peers = os.path.join(work, "peers")
    shutil.copytree(source, peers)
    subprocess.run(["chmod", "-R", "u+w", peers], check=True)
    for script in scripts:
        subprocess.run([os.path.join(peers, script)], check=True, capture_output=True, cwd=peers)
    return peers
