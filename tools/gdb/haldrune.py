"""GDB support for Haldrune: module symbols at their load addresses.

Load it with `source tools/gdb/haldrune.py` in a session on build/dist/haldrune.elf. Then
  haldrune-modules        reads the loader's module table in the running machine and adds the
                          symbols of every loaded module (its NAME.dll of the build) at the address
                          the module was loaded to;
  haldrune-modules auto   also does so each time the loader enters a module, so that a breakpoint
                          on a module's function or source line (set as pending) takes effect.
Module images are looked for under the directories of `set haldrune-dll-path DIR[:DIR...]`
(default: the modules folder of the build that haldrune.elf belongs to).
"""
import os
import struct

import gdb

LOADER_MODULE = "haldrune.lmd"


class DllPath(gdb.Parameter):
    """Directories searched (with their subdirectories) for the NAME.dll of a loaded module."""

    set_doc = "Set the directories searched for module images."
    show_doc = "Show the directories searched for module images."

    def __init__(self):
        super().__init__("haldrune-dll-path", gdb.COMMAND_FILES, gdb.PARAM_STRING)
        self.value = ""

    def get_set_string(self):
        return ""

    def get_show_string(self, value):
        return "Module images are searched for under: " + (":".join(search_dirs()) or "(nothing)")


DLL_PATH = DllPath()
# Image path -> load base of the symbols added for it.
ADDED = {}


def search_dirs():
    if DLL_PATH.value:
        return [d for d in DLL_PATH.value.split(":") if d]
    elf = gdb.current_progspace().filename
    if not elf:
        return []
    build = os.path.dirname(os.path.dirname(os.path.abspath(elf)))  # build/dist/haldrune.elf
    return [os.path.join(build, "modules")]


def find_dll(module_name):
    stem = os.path.splitext(os.path.basename(module_name))[0].lower()
    for top in search_dirs():
        for d, _, files in os.walk(top):
            for f in files:
                if f.lower() == stem + ".dll":
                    return os.path.join(d, f)
    return None


def preferred_base(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    pe, = struct.unpack_from("<I", head, 0x3C)
    if head[pe:pe + 4] != b"PE\0\0":
        raise gdb.GdbError(f"{path}: not a PE image")
    return struct.unpack_from("<I", head, pe + 24 + 28)[0]


def loaded_modules():
    """(name, image base) of every module in the loader's table, the loader itself left out."""
    try:
        table = gdb.parse_and_eval("'(anonymous namespace)::g_table'")
    except gdb.error as e:
        raise gdb.GdbError(f"no module table in this program ({e}); is it haldrune.elf?")
    if not bool(table["ready"]):
        return []
    out = []
    record = table["loaded"]["head"]
    for _ in range(64):  # the table has 16 slots; a damaged list must not hang the debugger
        if int(record) == 0:
            break
        name = record["name"].string(length=64).split("\0", 1)[0]
        if name.lower() != LOADER_MODULE:
            out.append((name, int(record["image_base"])))
        record = record["next"]
    return out


def add_module_symbols(verbose=True):
    for name, base in loaded_modules():
        dll = find_dll(name)
        if not dll:
            if verbose:
                print(f"haldrune: {name} at {base:#x}: no {os.path.splitext(name)[0]}.dll found")
            continue
        if ADDED.get(dll) == base:
            continue
        if dll in ADDED:
            gdb.execute(f"remove-symbol-file {dll}", to_string=True)
        offset = base - preferred_base(dll)
        gdb.execute(f"add-symbol-file {dll} -o {offset:#x}", to_string=True)
        ADDED[dll] = base
        if verbose:
            print(f"haldrune: {name} at {base:#x}: symbols from {dll}")


class EnterModule(gdb.Breakpoint):
    """Stops for an instant where the loader enters a module, to add its symbols first."""

    def __init__(self):
        super().__init__("HwEnterModule", internal=True)
        self.silent = True

    def stop(self):
        add_module_symbols(verbose=True)
        return False


class Modules(gdb.Command):
    """Adds the symbols of the loaded modules at their load addresses.
Usage: haldrune-modules [auto]
With "auto", also whenever the loader enters a module from now on."""

    def __init__(self):
        super().__init__("haldrune-modules", gdb.COMMAND_FILES)
        self.auto = None

    def invoke(self, argument, from_tty):
        if argument.strip() == "auto" and self.auto is None:
            self.auto = EnterModule()
            gdb.execute("set breakpoint pending on")
        elif argument.strip() not in ("", "auto"):
            raise gdb.GdbError("usage: haldrune-modules [auto]")
        add_module_symbols()


Modules()
