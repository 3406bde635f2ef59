#!/usr/bin/env python3
"""Reads a certdb.dat on its own terms and prints its records, one per line:
type, name, name offset, data offset, record length and the data in hex, tab-separated.
A broken record prints "broken" and ends the list; a bad header exits with status 2."""
import struct
import sys


def records(blob):
    if len(blob) < 4:
        raise ValueError("short header")
    header_length, version, zero = blob[0], blob[1], struct.unpack(">H", blob[2:4])[0]
    if header_length < 4 or version == 0 or header_length > len(blob) or zero != 0:
        raise ValueError("bad header")
    at = header_length
    while at < len(blob):
        head = blob[at:at + 10]
        if len(head) < 10:
            yield None
            return
        _, name_offset, data_offset, kind, length = struct.unpack(">BBHHI", head)
        if length < name_offset or length < data_offset or at + length > len(blob) or data_offset <= name_offset:
            yield None
            return
        record = blob[at:at + length]
        name = record[name_offset:data_offset]
        if b"\0" not in name:
            yield None
            return
        yield kind, name[:name.index(b"\0")], name_offset, data_offset, length, record[data_offset:]
        at += length


def main():
    with open(sys.argv[1], "rb") as f:
        blob = f.read()
    try:
        for r in records(blob):
            if r is None:
                print("broken")
                break
            kind, name, name_offset, data_offset, length, data = r
            print("%d\t%s\t%d\t%d\t%d\t%s" % (kind, name.decode("latin-1"), name_offset, data_offset, length, data.hex()))
    except ValueError as e:
        print(e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
