#!/usr/bin/env python3
"""Renames one export of a linked PE32+ image in place: rename_export.py <image> <old> <new>.

The new name must have the old name's length, so the name string is rewritten where it lies and
nothing else in the image moves. Used to give a module two export entries with one name (which
no linker produces). Fails when the image is not PE32+, the old name is not exported exactly
once, or the export name table would end up out of ascending order.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pe_exports import PeExports  # noqa: E402


def fail(message):
    sys.exit("rename_export: " + message)


def main():
    if len(sys.argv) != 4:
        fail("usage: rename_export.py <image> <old-name> <new-name>")
    path, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
    if len(old) != len(new):
        fail("the names must have one length")
    data = bytearray(open(path, "rb").read())

    image = PeExports(data, fail)
    name_at = image.name_at
    name_count = image.name_count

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
