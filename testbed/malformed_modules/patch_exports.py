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
import struct
import sys

FAR_RVA = 0x7FFF0000


def fail(message):
    sys.exit("patch_exports: " + message)


def main():
    if len(sys.argv) != 3:
        fail("usage: patch_exports.py <image> <case>")
    path, case = sys.argv[1], sys.argv[2]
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
    image_size, = struct.unpack_from("<I", data, optional + 56)
    export_rva, = struct.unpack_from("<I", data, optional + 112)
    if export_rva == 0:
        fail("no export directory")
    if FAR_RVA < image_size:
        fail("image too large for the far RVA")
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
    name_count, functions_rva, names_rva, ordinals_rva = struct.unpack_from("<IIII", data, directory + 24)

    def name(index):
        start = offset(struct.unpack_from("<I", data, offset(names_rva) + 4 * index)[0])
        return bytes(data[start:data.index(b"\0", start)])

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
