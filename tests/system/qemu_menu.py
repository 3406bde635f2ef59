#!/usr/bin/env python3
"""The boot menu on the real loader in QEMU, driven from the serial terminal (COM1, pexpect), its
screen rendered by pyte and compared with VGA text memory: the main and login menus, the console
password across a machine reset, user management with passwd read back by mtools, the default
configuration for two models, the factory reset from an archive made by GNU tar, certificates pasted
as PEM text with certdb.dat read back by mtools, and the start of the firewall core. Restricted models and an unknown hardware type get their menus."""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "unit", "menu"))
import certdb_reader  # noqa: E402
import harness  # noqa: E402
import qemu_modules  # noqa: E402
import menu_texts as T  # noqa: E402
from qemu_console import COUNTDOWN, CORE_TEXT, ConsoleQemu, compare_screens  # noqa: E402
from sim_console import SimConsole  # noqa: E402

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


class Qemu:
    def start(self, img):
        return ConsoleQemu(img, reboot=True)

    def reset(self, q, img):
        q.monitor("system_reset")
        return q

    def screens(self, q, what):
        compare_screens(q, what)

    def finish(self, q):
        pass


class Sim:
    """The same runs in haldrune-sim; a reset is a new start on the same image, and the terminal is
    compared with the simulated VGA text when each run ends."""

    def start(self, img):
        return SimConsole(os.path.join(args.build, "dist", "haldrune-sim"), img)

    def reset(self, q, img):
        self.finish(q)
        q.close()
        return self.start(img)

    def screens(self, q, what):
        pass

    def finish(self, q):
        term, vga = q.terminal_rows(), q.screen_at_end()
        vga += [""] * (25 - len(vga))
        assert vga == term or (vga[1:] == term[:24] and term[24] == ""), (
            "terminal:\n" + "\n".join(term) + "\nVGA:\n" + "\n".join(vga))


class Session:
    def __init__(self, target, img):
        self.target, self.img = target, img
        self.q = target.start(img)

    def reset(self):
        self.q = self.target.reset(self.q, self.img)
        return self.q

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        try:
            if kind is None:
                self.target.finish(self.q)
        finally:
            self.q.close()


def password_login_and_users(target):
    img = image("HWT04")
    with Session(target, img) as s:
        q = s.q
        boot_to_menu(q)
        expect_exact(q, T.main_menu())
        target.screens(q, "main menu")
        # Item 4 with no passwd: the default user is created and protection starts at once.
        q.send(b"4")
        expect_exact(q, "4\r\n\nEnter new Password: ")
        line(q, "Sesame1")
        expect_exact(q, "*******\r\nVerify Password: ")
        line(q, "Sesame1")
        expect_exact(q, "*******\r\n" + T.LOGIN)
        target.screens(q, "login menu")
        q = s.reset()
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
        target.screens(q, "back in the main menu")
        # Logout ends the login: the login menu comes next.
        q.send(b"8")
        expect_exact(q, "8\r\n\nConsole protection enabled\r\n" + T.LOGIN)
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
    contents = {"fwldr.cfg": (cfg("HWT04") + "Factory=1\r\n").encode(), "core.cfg": b"<core/>\r\n",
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


def default_configuration_factory_reset_and_core_start(target):
    work = tempfile.mkdtemp(dir=qemu_modules.WORK)
    tar, contents = factory_archive(work)
    extra = {"FACTORY.DEF": tar, "KEEP.TXT": "mine\r\n", "BREVON.CFG": "old\r\n"}
    extra.update({name: name + "\r\n" for name in STATE_FILES})
    img = image("HWT04", extra)
    with Session(target, img) as s:
        q = s.q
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
        target.screens(q, "after the factory reset")
        # The files as the reset left them (the core, started next, writes to fwldr.cfg).
        for name, data in contents.items():
            assert read_file(img, name.upper()) == data, name
        q.send(b"1")
        expect_exact(q, "1\r\n")
        q.expect(CORE_TEXT, timeout=30)
        # The core then counts timer ticks for three seconds without printing: a quiet moment.
        q.expect("fwcore: start number 1\r\n", timeout=30)
        target.screens(q, "the core running")
    expected = T.default_config("HWT04", "192.168.1.1", "255.255.255.0", "192.168.1.255", "192.168.1.0/24")
    assert read_file(img, "FWCORE_O.CFG") == expected.encode(), read_file(img, "FWCORE_O.CFG")
    names = root_names(img)
    for gone in STATE_FILES + ["BREVON.CFG"]:
        assert gone not in names, names
    assert "KEEP.TXT" in names and "CONF" not in names and "EXTRACT.TMP" not in names, names
    assert "Factory=1" in read_file(img, "FWLDR.CFG").decode()
    fsck_clean(img)


def models_menus_and_templates(target):
    # An unknown hardware type reads as SOFTWARE: the full menu and no interface template.
    for model, ip, mask, br, net in (("HWT15", "10.1.2.3", "255.0.0.0", "10.255.255.255", "10.0.0.0/8"),
                                     ("HWT07", "172.16.5.9", "255.255.240.0", "172.16.15.255", "172.16.0.0/20")):
        img = image(model)
        with Session(target, img) as s:
            q = s.q
            boot_to_menu(q)
            expect_exact(q, T.main_menu())
            dialogue(q, ip, mask)
            expect_exact(q, "Y\r\nFirewall successfully reverted to the default configuration.\r\n" + T.main_menu())
        want = T.default_config(model, ip, mask, br, net)
        assert read_file(img, "FWCORE_O.CFG") == want.encode(), (model, read_file(img, "FWCORE_O.CFG"))
    # A restricted model: no items 5 to 8, and item 3 takes only core.cfg from the factory archive.
    work = tempfile.mkdtemp(dir=qemu_modules.WORK)
    tar, contents = factory_archive(work)
    img = image("hwt14", {"FACTORY.DEF": tar, "CORE.CFG": "mine\r\n"})
    with Session(target, img) as s:
        q = s.q
        boot_to_menu(q)
        expect_exact(q, T.main_menu(restricted=True))
        q.send(b"6")
        expect_exact(q, T.INVALID + T.main_menu(restricted=True))
        q.send(b"3")
        expect_exact(q, "3\r\n\r\nThis operation will reset this units config to factory defaults.\r\n"
                        "Are you sure you want to continue? (Y/N) ")
        q.send(b"y")
        expect_exact(q, "Y\r\nResetting to factory defaults..." + T.main_menu(restricted=True))
    assert read_file(img, "CORE.CFG") == contents["core.cfg"]
    assert "BIG.BIN" not in root_names(img)


def overlong_input(target):
    """Input beyond a prompt's buffer is cut there; what follows an address stays out of the file."""
    img = image("HWT04")
    with Session(target, img) as s:
        q = s.q
        boot_to_menu(q)
        q.expect(T.SELECT)
        q.send(b"6")
        q.expect(T.USERS)
        q.send(b"2")
        q.expect("Username: ")
        line(q, "u" * 70)
        expect_exact(q, "u" * 64 + "\r\nPassword: ")
        # A full password buffer: the 128th key ends the entry unseen and without a line end.
        q.send(b"p" * 127 + b"q")
        expect_exact(q, "*" * 127 + 'Groups (separated by ";"): ')
        line(q, "g;h")
        expect_exact(q, "g;h\r\nUser successfully added\r\n" + T.USERS)
        q.send(b"0")
        q.expect(T.SELECT)
        q.send(b"3")
        q.expect("interface: ")
        line(q, '10.0.0.1"; RULES allow any any' + "x" * 20)
        expect_exact(q, '10.0.0.1"; RULES allow any anyx\r\nSpecify subnet mask to use for LAN interface: ')
        line(q, "255.255.255.0")
        q.expect("(Y/N) ")
        q.send(b"y")
        q.expect("Firewall successfully reverted to the default configuration.\r\n" + T.main_menu())
    rows = read_file(img, "PASSWD").decode().split("\n")
    assert rows[0].startswith("u" * 64 + ":0:MD5:") and rows[0].endswith(":g;h"), rows
    check_digest(rows[0], "p" * 127)
    want = T.default_config("HWT04", "10.0.0.1", "255.255.255.0", "10.0.0.255", "10.0.0.0/24")
    assert read_file(img, "FWCORE_O.CFG") == want.encode(), read_file(img, "FWCORE_O.CFG")


def missing_core(target):
    """Without fwcore.lmd the menu starts at once, and item 1 comes back to it with nothing more."""
    img = qemu_modules.make_image({"TOLVANRI.LMD": menu_module(), "FWLDR.CFG": cfg("SOFTWARE")})
    with Session(target, img) as s:
        q = s.q
        q.expect("Loading tolvanri.lmd")
        expect_exact(q, T.main_menu())
        q.send(b"1")
        expect_exact(q, "1\r\n" + T.main_menu())
    assert COUNTDOWN.split("\r")[0] not in q.received


def archive_faults(target):
    """The menu's factory reset refuses a member outside the root directory and stops at a cut one,
    leaving no half-written file; what came before arrives."""
    work = tempfile.mkdtemp(dir=qemu_modules.WORK)
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "sub"))
    for name, data in (("a.txt", b"alpha"), ("sub/x.txt", b"x"), ("big.bin", bytes(range(256)) * 400)):
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    cases = []
    for members in (["a.txt", "sub/x.txt"], ["a.txt", "big.bin"]):
        tar = os.path.join(work, "t.tar")
        subprocess.run(["tar", "--format=ustar", "-cf", tar, "-C", src, *members], check=True)
        with open(tar, "rb") as f:
            cases.append(f.read())
    refused, cut = cases[0], cases[1][:512 + 512 + 512 + 50000]
    for archive, message in ((refused, 'Tar_Extract: unable to open file "sub/x.txt" for write\r\n'),
                             (cut, 'Tar_Extract: error reading "big.bin" from tar \r\n')):
        img = image("HWT04", {"FACTORY.DEF": archive, "BIG.BIN": "old\r\n"})
        with Session(target, img) as s:
            q = s.q
            boot_to_menu(q)
            q.expect(T.SELECT)
            q.send(b"2")
            q.expect("(Y/N) ")
            q.send(b"y")
            expect_exact(q, "Y\r\nResetting to factory defaults..." + message + "Error. Press any key to continue")
            q.send(b" ")
            q.expect(T.main_menu())
        names = root_names(img)
        assert read_file(img, "A.TXT") == b"alpha" and "X.TXT" not in names and "SUB" not in names, names
        assert "EXTRACT.TMP" not in names and read_file(img, "BIG.BIN") == b"old\r\n", names
        fsck_clean(img)


def paste(q, pem):
    """PEM text line by line, each after its prompt, then the closing "." (the caller waits for its
    echo together with what follows it)."""
    for row in pem.splitlines():
        line(q, row)
        expect_exact(q, row + "\r\n: ")
    line(q, ".")


def certificates(target):
    """Item 7: a certificate and its private key made by openssl, pasted over COM1, listed, and
    certdb.dat read back by mtools through the independent reader of the file."""
    work = tempfile.mkdtemp(dir=qemu_modules.WORK)
    key, cert = os.path.join(work, "k.pem"), os.path.join(work, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=test", "-keyout", key,
                    "-out", cert], check=True, capture_output=True)
    pems = []
    for path in (cert, key):
        with open(path) as f:
            pems.append(f.read())
    img = image("HWT04")
    with Session(target, img) as s:
        q = s.q
        boot_to_menu(q)
        expect_exact(q, T.main_menu())
        q.send(b"7")
        expect_exact(q, "7\r\n\n" + T.CERTS)
        q.send(b"3")
        expect_exact(q, "3\r\n\nName of certificate: ")
        line(q, "web")
        expect_exact(q, 'web\r\nEnter PEM encoded certificate: (end with ".")\r\n: ')
        paste(q, pems[0])
        expect_exact(q, ".\r\nAdd private key for the certificate? ")
        q.send(b"y")
        expect_exact(q, 'y\r\nEnter the certificate PEM encoded private key: (end with ".")\r\n: ')
        paste(q, pems[1])
        expect_exact(q, ".\r\nCertificate added\r\n" + T.CERTS)
        q.send(b"1")
        expect_exact(q, "1\r\n\nList of certificates:\r\nweb\r\n" + T.CERTS)
        q.send(b"2")
        q.expect("Name of certificate: ")
        line(q, "WEB")
        expect_exact(q, "WEB\r\nCertificate: WEB\r\n")
        q.expect("Private key:\r\n\r\n" + T.CERTS)
        q.send(b"0")
        expect_exact(q, "0\r\n\r\n" + T.main_menu())
    out = os.path.join(work, "certdb.dat")
    mtools(img, "mcopy", "-n", "::CERTDB.DAT", out)
    with open(out, "rb") as f:
        blob = f.read()
    assert blob[:4] == b"\x04\x01\x00\x00", blob[:16]
    got = list(certdb_reader.records(blob))
    want = [(kind, b"web", 10, 14, 14 + len(data), data)
            for kind, data in ((1, pems[0].replace("\n", "\r\n").encode()), (2, pems[1].replace("\n", "\r\n").encode()))]
    assert got == want, got
    names = root_names(img)
    assert "CERTDB.NEW" not in names, names
    fsck_clean(img)


FLOWS = [password_login_and_users, certificates, overlong_input, missing_core, archive_faults, default_configuration_factory_reset_and_core_start, models_menus_and_templates]


def named(flow, target):
    def test():
        flow(target)
    test.__name__ = f"test_{type(target).__name__.lower()}_{flow.__name__}"
    return test


TESTS = [named(flow, target) for target in (Qemu(), Sim()) for flow in FLOWS]

if __name__ == "__main__":
    args = harness.parse_options()
    qemu_modules.args = args
    sys.exit(harness.run(TESTS, args.only))
