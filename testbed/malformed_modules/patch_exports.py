#!/usr/bin/env python3
"""Breaks the export tables of a linked PE32+ image in place: patch_exports.py <image> <case>.

Cases (each leaves the name table intact, so a reader that checks only the names accepts it):
  functions_outside      the export function table lies far outside the image
  ordinals_outside       the name-ordinal table lies far outside the image
  function_count_huge    4,294,967,295 functions, and CreateFeature's ordinal is 65,535, so a
                         lookup of it indexes 256 KiB past the function table
  function_rva_outside   CreateFeature's function RVA lies outside the image and is no forwarder
  names_outside          the name table lies far outside the image (every lookup by name walks it;
                         this one case breaks the names)
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from pe_exports import PeExports  # noqa: E402

FAR_RVA = 0x7FFF0000


def fail(message):
    sys.exit("patch_exports: " + message)


def main():
    if len(sys.argv) != 3:
        fail("usage: patch_exports.py <image> <case>")
    path, case = sys.argv[1], sys.argv[2]
    data = bytearray(open(path, "rb").read())
    image = PeExports(data, fail)
    if FAR_RVA < image.image_size:
        fail("image too large for the far RVA")
    offset = image.offset
    directory = image.directory
    name_count, functions_rva, ordinals_rva = image.name_count, image.functions_rva, image.ordinals_rva

    def name(index):
        return image.name_at(index)[1]

    create = [i for i in range(name_count) if name(i) == b"NVSDK_NGX_D3D12_CreateFeature"]
    if len(create) != 1:
        fail("CreateFeature is not exported once")
    create_ordinal_at = offset(ordinals_rva) + 2 * create[0]
    create_ordinal, = struct.unpack_from("<H", data, create_ordinal_at)

    if case == "functions_outside":
        struct.pack_into("<I", data, directory + 28, FAR_RVA)
    elif case == "ordinals_outside":
        struct.pack_into("<I", data, directory + 36, FAR_RVA)
    elif case == "function_count_huge":
        struct.pack_into("<I", data, directory + 20, 0xFFFFFFFF)
        struct.pack_into("<H", data, create_ordinal_at, 0xFFFF)
    elif case == "names_outside":
        struct.pack_into("<I", data, directory + 32, FAR_RVA)
    elif case == "function_rva_outside":
        struct.pack_into("<I", data, offset(functions_rva) + 4 * create_ordinal, FAR_RVA)
    else:
        fail("unknown case " + case)
    open(path, "wb").write(data)


if __name__ == "__main__":
    main()
