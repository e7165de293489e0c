#!/usr/bin/env python3
"""Renames one export of a linked PE32+ image in place: rename_export.py <image> <old> <new>.

The new name must have the old name's length, so the name string is rewritten where it lies and
nothing else in the image moves. Used to give a module two export entries with one name (which
no linker produces). Fails when the image is not PE32+, the old name is not exported exactly
once, or the export name table would end up out of ascending order.
"""
import struct
import sys


def fail(message):
    sys.exit("rename_export: " + message)


def main():
    if len(sys.argv) != 4:
        fail("usage: rename_export.py <image> <old-name> <new-name>")
    path, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    if len(old) != len(new):
        fail("the names must have one length")
    data = bytearray(open(path, "rb").read())

    if data[0:2] != b"MZ":
        fail("not an MZ image")
    nt = struct.unpack_from("<I", data, 0x3C)[0]
    if data[nt:nt + 4] != b"PE\0\0":
        fail("no PE signature")
    section_count, = struct.unpack_from("<H", data, nt + 6)
    optional_size, = struct.unpack_from("<H", data, nt + 20)
    optional = nt + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        fail("not PE32+")
    export_rva, export_size = struct.unpack_from("<II", data, optional + 112)
    if export_rva == 0:
        fail("no export directory")
    sections = []
    for i in range(section_count):
        at = optional + optional_size + 40 * i
        virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def offset(rva):
        for virtual_address, size, raw_offset in sections:
            if virtual_address <= rva < virtual_address + size:
                return rva - virtual_address + raw_offset
        fail("RVA 0x%x lies in no section" % rva)

    directory = offset(export_rva)
    name_count, = struct.unpack_from("<I", data, directory + 24)
    names_rva, = struct.unpack_from("<I", data, directory + 32)
    names_at = offset(names_rva)

    def name_at(index):
        start = offset(struct.unpack_from("<I", data, names_at + 4 * index)[0])
        end = data.index(b"\0", start)
        return start, bytes(data[start:end])

    hits = [i for i in range(name_count) if name_at(i)[1] == old]
    if len(hits) != 1:
        fail("%s is exported %d times" % (old.decode(), len(hits)))
    start, _ = name_at(hits[0])
    data[start:start + len(new)] = new

    names = [name_at(i)[1] for i in range(name_count)]
    if names != sorted(names):
        fail("the export name table would not stay sorted")
    open(path, "wb").write(data)


if __name__ == "__main__":
    main()
