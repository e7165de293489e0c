"""Reads the export directory of a linked PE32+ image held in a bytearray, for the scripts that
patch test modules after link."""
import struct


class PeExports:
    """The image's sections and export directory; fail(message) is called on any malformed part."""

    def __init__(self, data, fail):
        self.data = data
        self.fail = fail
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
        self.image_size, = struct.unpack_from("<I", data, optional + 56)
        self.export_rva, self.export_size = struct.unpack_from("<II", data, optional + 112)
        if self.export_rva == 0:
            fail("no export directory")
        self.sections = []
        for i in range(section_count):
            at = optional + optional_size + 40 * i
            virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))
        # File offset of the export directory and its table fields.
        self.directory = self.offset(self.export_rva)
        (self.name_count, self.functions_rva, self.names_rva,
         self.ordinals_rva) = struct.unpack_from("<IIII", data, self.directory + 24)

    def offset(self, rva):
        """The file offset of an RVA inside a section."""
        for virtual_address, size, raw_offset in self.sections:
            if virtual_address <= rva < virtual_address + size:
                return rva - virtual_address + raw_offset
        self.fail("RVA 0x%x lies in no section" % rva)

    def name_at(self, index):
        """(file offset, bytes) of the export name with this index."""
        start = self.offset(struct.unpack_from("<I", self.data, self.offset(self.names_rva) + 4 * index)[0])
        return start, bytes(self.data[start:self.data.index(b"\0", start)])

    def names(self):
        return [self.name_at(i)[1] for i in range(self.name_count)]
