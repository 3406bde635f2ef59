"""Disk images for the system tests: tools/mkimage over a folder of files."""
import os
import shutil
import subprocess
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def disk_image(build, work, files, name="disk.img"):
    """A bootable hard-disk image in a new folder below work holding files: name -> content, where
    a str naming an existing .lmd or .bin file is copied, bytes are written as they are and any other
    str is written as text without line-end translation."""
    d = tempfile.mkdtemp(dir=work)
    paths = []
    for file_name, content in files.items():
        p = os.path.join(d, file_name)
        if isinstance(content, str) and content.lower().endswith((".lmd", ".bin")) and os.path.exists(content):
            shutil.copy(content, p)
        elif isinstance(content, bytes):
            with open(p, "wb") as f:
                f.write(content)
        else:
            with open(p, "w", newline="") as f:
                f.write(content)
        paths.append(p)
    img = os.path.join(d, name)
    subprocess.run([os.path.join(ROOT, "tools", "mkimage"), "--build", build, img, *paths],
                   check=True, capture_output=True)
    return img
