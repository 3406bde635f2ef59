#!/usr/bin/env python3
"""The boot menu on the real loader in QEMU, driven from the serial terminal (COM1, pexpect), its
screen rendered by pyte and compared with VGA text memory: the main and login menus, the console
password across a machine reset, user management with passwd read back by mtools, the default
configuration for two models, the factory reset from an archive made by GNU tar, and the start of
the firewall core. Restricted models and an unknown hardware type get their menus."""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import qemu_modules  # noqa: E402
import menu_texts as T  # noqa: E402
from qemu_console import COUNTDOWN, CORE_TEXT, ConsoleQemu, compare_screens  # noqa: E402

args = None
PART = "@@1048576"  # mkimage's partition offset


def cfg(model):
    return (f"[fwldr]\r\nFirewallType={model}\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM1\r\n"
            "SerialConsoleBaudRate=115200\r\n")


def menu_module():
    return os.path.join(args.build, "menu", "tolvanri.lmd")


def image(model, extra=None):
    files = {"FWCORE.LMD": qemu_modules.module("fwcore"), "TOLVANRI.LMD": menu_module(), "FWLDR.CFG": cfg(model)}
    files.update(extra or {})
    return qemu_modules.make_image(files)


def mtools(img, *command, check=True):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1")
    out = subprocess.run([command[0], "-i", img + PART, *command[1:]], capture_output=True, env=env)
    if check:
        assert out.returncode == 0, out.stderr
    return out


def read_file(img, name):
    out = mtools(img, "mtype", "::" + name, check=False)
    return out.stdout if out.returncode == 0 else None


def root_names(img):
    out = mtools(img, "mdir", "-b", "::").stdout.decode()
    return sorted(line[3:] for line in out.splitlines() if line.startswith("::/"))


def fsck_clean(img):
    part = img + ".part"
    subprocess.run(["dd", f"if={img}", f"of={part}", "bs=512", "skip=2048", "status=none"], check=True)
    out = subprocess.run(["/usr/sbin/fsck.fat", "-n", part], capture_output=True, text=True)
    os.unlink(part)
    report = out.stdout.splitlines()
    complaints = [r for r in report[1:] if not re.search(r": \d+ files, \d+/\d+ clusters$", r)]
    assert out.returncode == 0 and not complaints, out.stdout


def expect_exact(q, text):
    """Waits for text, then checks that COM1 carried exactly it (line feeds go out as ESC E)."""
    start = len(q.received) + len(q.term.buffer)
    q.expect(text)
    got = q.received[start:]
    want = text.replace("\n", "\x1bE")
    assert got.endswith(want), f"COM1 showed {got[-len(want) - 80:]!r}, wanted {want!r}"


def boot_to_menu(q):
    q.expect(COUNTDOWN)
    q.send(b"x")
    q.expect("Loading tolvanri.lmd")


def line(q, text):
    q.send(text.encode() + b"\r")


def check_digest(passwd_line, password):
    fields = passwd_line.split(":")
    digest = fields[3]
    assert len(digest) == 36, passwd_line
    salt = bytes.fromhex(digest[:4])
    md5 = subprocess.run(["md5sum"], input=salt + password.encode(), capture_output=True, check=True)
    assert md5.stdout.split()[0].decode() == digest[4:], (passwd_line, md5.stdout)


def test_password_login_and_users():
    img = image("HWT04")
    q = ConsoleQemu(img, reboot=True)
    try:
        boot_to_menu(q)
        expect_exact(q, T.main_menu())
        term = compare_screens(q, "main menu")
        assert term[-1].startswith("Select menu item:") or "Select menu item:" in "\n".join(term), term
        # Item 4 with no passwd: the default user is created and protection starts at once.
        q.send(b"4")
        expect_exact(q, "4\r\n\nEnter new Password: ")
        line(q, "Sesame1")
        expect_exact(q, "*******\r\nVerify Password: ")
        line(q, "Sesame1")
        expect_exact(q, "*******\r\n" + T.LOGIN)
        compare_screens(q, "login menu")
        q.monitor("system_reset")
        boot_to_menu(q)
        expect_exact(q, T.LOGIN)
        q.send(b"2")
        expect_exact(q, "2\r\n\nPassword: ")
        line(q, "sesame1")  # letter case counts
        expect_exact(q, "*******\r\nIncorrect password\r\n" + T.LOGIN)
        q.send(b"2")
        q.expect("Password: ")
        line(q, "Sesame1")
        expect_exact(q, "*******\r\n" + T.main_menu(protected=True))
        q.send(b"9")
        expect_exact(q, T.INVALID + T.main_menu(protected=True))
        # Users: add two, list, edit one, remove the other.
        q.send(b"6")
        expect_exact(q, "6\r\n\n" + T.USERS)
        for name, password, groups in (("alice", "wonder", "admins;ops"), ("bob", "builder", "ops")):
            q.send(b"2")
            expect_exact(q, "2\r\n\nUsername: ")
            line(q, name)
            expect_exact(q, name + "\r\nPassword: ")
            line(q, password)
            expect_exact(q, "*" * len(password) + '\r\nGroups (separated by ";"): ')
            line(q, groups)
            expect_exact(q, groups + "\r\nUser successfully added\r\n" + T.USERS)
        q.send(b"2")
        q.expect("Username: ")
        line(q, "ADMINISTRATOR")
        expect_exact(q, "ADMINISTRATOR\r\nError: ADMINISTRATOR is a reserved username\r\n" + T.USERS)
        q.send(b"1")
        expect_exact(q, "1\r\n\nUser list:\r\n\nUser:   alice\r\nGroups: admins;ops\r\n\r\n"
                        "User:   bob\r\nGroups: ops\r\n\r\n" + T.USERS)
        q.send(b"4")
        q.expect("Username: ")
        line(q, "bob")
        expect_exact(q, "bob\r\nEdit username? ")
        q.send(b"n")
        expect_exact(q, "n\r\nChange password? ")
        q.send(b"y")
        expect_exact(q, "y\r\nNew password: ")
        line(q, "fixit")
        expect_exact(q, "*****\r\nGroups: ops\r\nChange groups? ")
        q.send(b"y")
        expect_exact(q, 'y\r\nNew groups (separated by ";"): ')
        line(q, "ops;web")
        expect_exact(q, "ops;web\r\nUser successfully edited\r\n" + T.USERS)
        q.send(b"3")
        q.expect("Username: ")
        line(q, "alice")
        expect_exact(q, "alice\r\nUser successfully removed\r\n" + T.USERS)
        q.send(b"3")
        q.expect("Username: ")
        line(q, "carol")
        expect_exact(q, "carol\r\nError: Failed to remove user (Unable to find user)\r\n" + T.USERS)
        q.send(b"0")
        expect_exact(q, "0\r\n\r\n" + T.main_menu(protected=True))
        compare_screens(q, "back in the main menu")
        # Logout ends the login: the login menu comes next.
        q.send(b"8")
        expect_exact(q, "8\r\n\nConsole protection enabled\r\n" + T.LOGIN)
    finally:
        q.close()
    passwd = read_file(img, "PASSWD").decode()
    rows = passwd.split("\n")
    assert rows[-1] == "" and len(rows) == 3, passwd
    admin, bob = rows[0], rows[1]
    assert admin.startswith("administrator:0:MD5:") and admin.endswith(":"), passwd
    assert bob.startswith("bob:0:MD5:") and bob.endswith(":ops;web"), passwd
    check_digest(admin, "Sesame1")
    check_digest(bob, "fixit")
    fsck_clean(img)


def factory_archive(work):
    """factory.def as GNU tar makes it: settings, a larger file and a directory entry."""
    src = os.path.join(work, "factory")
    os.makedirs(os.path.join(src, "conf"))
    contents = {"fwldr.cfg": cfg("HWT04").encode(), "core.cfg": b"<core/>\r\n",
                "big.bin": bytes((i * 7 + 3) & 0xFF for i in range(150000))}
    for name, data in contents.items():
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    tar = os.path.join(work, "factory.def")
    subprocess.run(["tar", "--format=gnu", "-cf", tar, "-C", src, "conf", *contents], check=True)
    with open(tar, "rb") as f:
        return f.read(), contents


STATE_FILES = ["FWCORE.CFG", "CERTDB.DAT", "LEASE.DAT", "HACFG.TMP", "IDPSIGS.DAT", "IDSIHW_N.DAT"]


def dialogue(q, ip, mask):
    q.send(b"3")
    expect_exact(q, "3\r\n\r\nSpecify IP address to use for LAN interface: ")
    line(q, ip)
    expect_exact(q, ip + "\r\nSpecify subnet mask to use for LAN interface: ")
    line(q, mask)
    expect_exact(q, mask + "\r\n\r\nThis operation will remove the current firewall configuration.\r\n"
                    "Are you sure you want to continue? (Y/N) ")
    q.send(b"y")


def test_default_configuration_factory_reset_and_core_start():
    work = tempfile.mkdtemp(dir=qemu_modules.WORK)
    tar, contents = factory_archive(work)
    extra = {"FACTORY.DEF": tar, "KEEP.TXT": "mine\r\n", "BREVON.CFG": "old\r\n"}
    extra.update({name: name + "\r\n" for name in STATE_FILES})
    img = image("HWT04", extra)
    q = ConsoleQemu(img)
    try:
        boot_to_menu(q)
        q.expect(T.SELECT)
        dialogue(q, "192.168.1.1", "255.255.255.0")
        expect_exact(q, "Y\r\nFirewall successfully reverted to the default configuration.\r\n" + T.main_menu())
        q.send(b"3")
        q.expect("interface: ")
        line(q, "192.168.1.300")
        expect_exact(q, "192.168.1.300\r\nInvalid IP address specified.\r\n\r\n" + T.main_menu())
        q.send(b"3")
        q.expect("interface: ")
        line(q, "10.0.0.1")
        q.expect("interface: ")
        line(q, "255.255.0.255")
        expect_exact(q, "255.255.0.255\r\nError: Invalid subnet mask specified.\r\n\r\n" + T.main_menu())
        # Factory reset: 'N' keeps everything, 'Y' resets.
        q.send(b"2")
        expect_exact(q, "2\r\n\r\nThis operation will reset this unit to factory defaults.\r\n"
                        "Are you sure you want to continue? (Y/N) ")
        q.send(b"n")
        expect_exact(q, "N\r\nOperation aborted!\r\n" + T.main_menu())
        q.send(b"2")
        q.expect("(Y/N) ")
        q.send(b"Y")
        expect_exact(q, "Y\r\nResetting to factory defaults..." + T.main_menu())
        compare_screens(q, "after the factory reset")
        q.send(b"1")
        expect_exact(q, "1\r\n")
        q.expect(CORE_TEXT, timeout=30)
    finally:
        q.close()
    expected = T.default_config("HWT04", "192.168.1.1", "255.255.255.0", "192.168.1.255", "192.168.1.0/24")
    assert read_file(img, "FWCORE_O.CFG") == expected.encode(), read_file(img, "FWCORE_O.CFG")
    names = root_names(img)
    for gone in STATE_FILES + ["BREVON.CFG"]:
        assert gone not in names, names
    assert "KEEP.TXT" in names and "CONF" not in names and "EXTRACT.TMP" not in names, names
    for name, data in contents.items():
        assert read_file(img, name.upper()) == data, name
    fsck_clean(img)


def test_models_menus_and_templates():
    # An unknown hardware type reads as SOFTWARE: the full menu and no interface template.
    for model, ip, mask, br, net in (("HWT15", "10.1.2.3", "255.0.0.0", "10.255.255.255", "10.0.0.0/8"),
                                     ("HWT07", "172.16.5.9", "255.255.240.0", "172.16.15.255", "172.16.0.0/20")):
        img = image(model)
        q = ConsoleQemu(img)
        try:
            boot_to_menu(q)
            expect_exact(q, T.main_menu())
            dialogue(q, ip, mask)
            q.expect("Firewall successfully reverted to the default configuration.\r\n")
        finally:
            q.close()
        want = T.default_config(model, ip, mask, br, net)
        assert read_file(img, "FWCORE_O.CFG") == want.encode(), (model, read_file(img, "FWCORE_O.CFG"))
    # A restricted model: no items 5 to 8, and item 3 takes only core.cfg from the factory archive.
    work = tempfile.mkdtemp(dir=qemu_modules.WORK)
    tar, contents = factory_archive(work)
    img = image("hwt14", {"FACTORY.DEF": tar, "CORE.CFG": "mine\r\n"})
    q = ConsoleQemu(img)
    try:
        boot_to_menu(q)
        expect_exact(q, T.main_menu(restricted=True))
        q.send(b"6")
        expect_exact(q, T.INVALID + T.main_menu(restricted=True))
        q.send(b"3")
        expect_exact(q, "3\r\n\r\nThis operation will reset this units config to factory defaults.\r\n"
                        "Are you sure you want to continue? (Y/N) ")
        q.send(b"y")
        expect_exact(q, "Y\r\nResetting to factory defaults..." + T.main_menu(restricted=True))
    finally:
        q.close()
    assert read_file(img, "CORE.CFG") == contents["core.cfg"]
    assert "BIG.BIN" not in root_names(img)


TESTS = [test_password_login_and_users, test_default_configuration_factory_reset_and_core_start,
         test_models_menus_and_templates]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args
    sys.exit(harness.run(TESTS, args.only))
