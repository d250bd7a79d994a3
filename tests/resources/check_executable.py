#!/usr/bin/python3
"""Reads a built qvel.exe with pefile and checks its form and its resources byte for byte.

    check_executable.py PATH i686|x86_64

Exits 0 when everything holds, 1 listing every fault found, and 77 (skipped) when PATH has
not been built. Shares no code with the generator that wrote the resources.
"""

import os
import struct
import sys
import zlib

SKIPPED = 77

MACHINES = {"i686": (0x14C, 0x10B), "x86_64": (0x8664, 0x20B)}
GUI_SUBSYSTEM = 2
RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16
ENGLISH_US = 1033

# Stored order: size, colour count, bit count, bytes in resource, id.
ICONS = [
    (32, 16, 4, 744, 2), (16, 16, 4, 296, 3), (48, 0, 8, 3752, 4), (32, 0, 8, 2216, 5),
    (16, 0, 8, 1384, 6), (256, 0, 32, 23634, 7), (128, 0, 32, 67624, 8), (64, 0, 32, 16936, 9),
    (48, 0, 32, 9640, 10), (40, 0, 32, 6760, 11), (32, 0, 32, 4264, 12), (24, 0, 32, 2440, 13),
    (20, 0, 32, 1720, 14), (16, 0, 32, 1128, 15),
]
PNG_ID = 7
STANDARD_16_COLOURS = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (128, 128, 128), (192, 192, 192), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
STRINGS = [
    ("Comments", " "), ("CompanyName", "Company"), ("FileDescription", "\u5feb\u901f\u6253\u5f00Quelvar"),
    ("FileVersion", "1.0.1"), ("LegalCopyright", None), ("OriginalFilename", "qvel.exe"),
    ("ProductName", "Quelvar"), ("ProductVersion", "1.0.1"),
]
FIXED_INFO = (0xFEEF04BD, 0x10000, (2018 << 16) | 6, 9 << 16, (2018 << 16) | 6, 9 << 16,
              0x3F, 0, 0x40004, 1, 0, 0, 0)


class Faults:
    def __init__(self):
        self.found = []

    def expect(self, holds, message):
        if not holds:
            self.found.append(message)
        return holds


def check_form(pe, arch, faults):
    machine, magic = MACHINES[arch]
    faults.expect(pe.FILE_HEADER.Machine == machine, f"machine {pe.FILE_HEADER.Machine:#x}, not {machine:#x}")
    faults.expect(pe.OPTIONAL_HEADER.Magic == magic, f"optional header magic {pe.OPTIONAL_HEADER.Magic:#x}")
    faults.expect(pe.OPTIONAL_HEADER.Subsystem == GUI_SUBSYSTEM, f"subsystem {pe.OPTIONAL_HEADER.Subsystem}, not GUI")
    exports = pe.OPTIONAL_HEADER.DATA_DIRECTORY[0]
    faults.expect(exports.VirtualAddress == 0 and exports.Size == 0, "the program has an export directory")


def resource_tree(pe, faults):
    """{type: {id: bytes}}, checking that every level is numbered, ascending, and in one language."""
    tree = {}
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if not faults.expect(root is not None, "no resource directory"):
        return tree
    for type_entry in root.entries:
        if not faults.expect(type_entry.name is None, f"named resource type {type_entry.name}"):
            continue
        names = tree.setdefault(type_entry.id, {})
        for name_entry in type_entry.directory.entries:
            if not faults.expect(name_entry.name is None, f"type {type_entry.id} has a named entry {name_entry.name}"):
                continue
            languages = name_entry.directory.entries
            ids = [language.id for language in languages]
            faults.expect(ids == [ENGLISH_US], f"resource {type_entry.id}/{name_entry.id} has languages {ids}")
            if not languages:
                continue
            data = languages[0].data.struct
            names[name_entry.id] = pe.get_data(data.OffsetToData, data.Size)
        stored = [entry.id for entry in type_entry.directory.entries]
        faults.expect(stored == sorted(stored), f"ids of type {type_entry.id} not ascending: {stored}")
    stored_types = [entry.id for entry in root.entries]
    faults.expect(stored_types == [RT_ICON, RT_GROUP_ICON, RT_VERSION],
                  f"resource types {stored_types}, not exactly 3, 14, 16 in that order")
    return tree


def check_group(group, images, faults):
    if not faults.expect(len(group) == 6 + 14 * len(ICONS), f"icon group of {len(group)} bytes, not 202"):
        return
    faults.expect(struct.unpack_from("<HHH", group) == (0, 1, len(ICONS)), "icon group header is not 0, 1, 14")
    for index, (size, colours, bits, wanted, icon_id) in enumerate(ICONS):
        entry = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
        expected = (size % 256, size % 256, colours, 0, 1, bits, wanted, icon_id)
        faults.expect(entry == expected, f"group entry {index + 1} is {entry}, not {expected}")
        faults.expect(len(images.get(icon_id, b"")) == wanted,
                      f"icon image {icon_id} is {len(images.get(icon_id, b''))} bytes, not {wanted}")


def row_bytes(width, bits):
    return (width * bits + 31) // 32 * 4


def mask_bit(masks, size, row, column):
    return masks[row * row_bytes(size, 1) + column // 8] >> (7 - column % 8) & 1


def check_bitmap(data, size, bits, icon_id, faults):
    name = f"icon image {icon_id}"
    colours = 1 << bits if bits <= 8 else 0
    colour_bytes, mask_bytes = row_bytes(size, bits) * size, row_bytes(size, 1) * size
    header = struct.unpack_from("<IiiHHIIiiII", data)
    expected = (40, size, 2 * size, 1, bits, 0, colour_bytes + mask_bytes, 0, 0, colours, 0)
    faults.expect(header == expected, f"{name}: header {header}, not {expected}")
    if not faults.expect(len(data) == 40 + 4 * colours + colour_bytes + mask_bytes, f"{name}: wrong length"):
        return None
    palette = [tuple(data[40 + 4 * i:44 + 4 * i]) for i in range(colours)]
    faults.expect(all(entry[3] == 0 for entry in palette), f"{name}: palette entry with a non-zero fourth byte")
    if bits == 4:
        faults.expect([(r, g, b) for b, g, r, _ in palette] == STANDARD_16_COLOURS,
                      f"{name}: not the standard 16-colour palette")
    if bits == 32:
        pixels, masks = data[40:40 + colour_bytes], data[40 + colour_bytes:]
        alphas = pixels[3::4]
        faults.expect(any(0 < alpha < 255 for alpha in alphas), f"{name}: no soft edges in the alpha channel")
        wrong = [divmod(i, size) for i, alpha in enumerate(alphas)
                 if mask_bit(masks, size, *divmod(i, size)) != (alpha == 0)]
        faults.expect(not wrong, f"{name}: mask bits not set exactly where alpha is 0, e.g. at row, column {wrong[:3]}")
    return bytes(data[40:40 + 4 * colours])


def check_png(data, faults):
    name = f"icon image {PNG_ID}"
    if not faults.expect(data[:8] == b"\x89PNG\r\n\x1a\n", f"{name}: no PNG signature"):
        return
    chunks, offset = [], 8
    while offset + 12 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, offset)
        body = data[offset + 8:offset + 8 + length]
        (crc,) = struct.unpack_from(">I", data, offset + 8 + length)
        faults.expect(zlib.crc32(kind + body) == crc, f"{name}: chunk {kind} has a wrong CRC")
        chunks.append((kind, body))
        offset += 12 + length
    faults.expect(offset == len(data), f"{name}: bytes behind the last chunk")
    kinds = [kind for kind, _ in chunks]
    if not faults.expect(kinds == [b"IHDR", b"IDAT", b"IEND"], f"{name}: chunks {kinds}"):
        return
    header = struct.unpack(">IIBBBBB", chunks[0][1])
    faults.expect(header == (256, 256, 8, 6, 0, 0, 0), f"{name}: IHDR {header}")
    try:
        inflated = len(zlib.decompress(chunks[1][1]))
    except zlib.error as error:
        faults.expect(False, f"{name}: image data does not inflate: {error}")
        return
    faults.expect(inflated == 256 * (1 + 4 * 256), f"{name}: {inflated} bytes of image data, not 256 rows of 256")


def check_images(images, faults):
    palettes = []
    for size, _, bits, _, icon_id in ICONS:
        data = images.get(icon_id)
        if data is None:
            continue
        if icon_id == PNG_ID:
            check_png(data, faults)
            continue
        palette = check_bitmap(data, size, bits, icon_id, faults)
        if bits == 8 and palette is not None:
            palettes.append(palette)
    faults.expect(len(set(palettes)) == len(palettes), "two 8-bit images share one palette")


def read_block(data, offset, end, faults):
    """(key, type, value, children) of the version block at `offset`, checking its lengths and alignment."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    if not faults.expect(offset % 4 == 0 and length % 4 == 0 and 6 <= length <= end - offset,
                         f"version block at {offset}: length {length} is not a multiple of four inside its parent"):
        return None
    key_end = offset + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    value_start = (key_end + 2 + 3) // 4 * 4
    value = data[value_start:value_start + (2 * value_length if kind == 1 else value_length)]
    child = (value_start + len(value) + 3) // 4 * 4
    children = []
    while child < offset + length:
        node = read_block(data, child, offset + length, faults)
        if node is None:
            return None
        children.append(node)
        child += struct.unpack_from("<H", data, child)[0]
    faults.expect(child == offset + length, f"version block {key!r}: children overrun it")
    if kind == 1 and value_length:
        text = value.decode("utf-16-le")
        faults.expect(text.endswith("\0") and "\0" not in text[:-1], f"{key!r}: value length does not count the zero")
    return key, kind, value, children


def check_version(data, faults):
    if not faults.expect(len(data) == 624, f"version block of {len(data)} bytes, not 624"):
        return
    root = read_block(data, 0, len(data), faults)
    if root is None:
        return
    key, kind, value, children = root
    faults.expect((key, kind, len(value)) == ("VS_VERSION_INFO", 0, 52), f"root block {key!r}, type {kind}")
    fixed = struct.unpack("<13I", value) if len(value) == 52 else value
    faults.expect(fixed == FIXED_INFO, f"fixed file information {fixed}")
    if not faults.expect([child[0] for child in children] == ["StringFileInfo", "VarFileInfo"],
                         f"root children {[child[0] for child in children]}"):
        return
    (_, string_kind, _, tables), (_, var_kind, _, translations) = children
    faults.expect(string_kind == 1 and var_kind == 1, "StringFileInfo or VarFileInfo is not of type text")
    if not faults.expect([table[0] for table in tables] == ["040904B0"], f"string tables {[t[0] for t in tables]}"):
        return
    strings = [(entry[0], entry[2].decode("utf-16-le").rstrip("\0")) for entry in tables[0][3]]
    faults.expect([key for key, _ in strings] == [key for key, _ in STRINGS], f"string keys {strings}")
    for (key, text), (_, wanted) in zip(strings, STRINGS):
        if wanted is None:
            faults.expect("Company" in text, f"the legal notice {text!r} does not name Company")
        else:
            faults.expect(text == wanted, f"{key} reads {text!r}, not {wanted!r}")
    faults.expect([(t[0], t[1], t[2]) for t in translations] == [("Translation", 0, struct.pack("<HH", 0x0409, 1200))],
                  f"translations {translations}")


def main(argv):
    if len(argv) != 3 or argv[2] not in MACHINES:
        sys.exit("usage: check_executable.py PATH i686|x86_64")
    path, arch = argv[1], argv[2]
    if not os.path.exists(path):
        print(f"skipped: {path} has not been built (scripts/build.sh builds it)")
        return SKIPPED
    try:
        import pefile
    except ImportError:
        sys.exit("python3-pefile is missing (scripts/setup.sh test installs it)")
    pe = pefile.PE(path)
    faults = Faults()
    check_form(pe, arch, faults)
    tree = resource_tree(pe, faults)
    images = tree.get(RT_ICON, {})
    faults.expect(sorted(images) == sorted(icon[4] for icon in ICONS), f"icon image ids {sorted(images)}")
    faults.expect(sorted(tree.get(RT_GROUP_ICON, {})) == [1], f"icon group ids {sorted(tree.get(RT_GROUP_ICON, {}))}")
    faults.expect(sorted(tree.get(RT_VERSION, {})) == [1], f"version block ids {sorted(tree.get(RT_VERSION, {}))}")
    check_group(tree.get(RT_GROUP_ICON, {}).get(1, b""), images, faults)
    check_images(images, faults)
    check_version(tree.get(RT_VERSION, {}).get(1, b""), faults)
    for fault in faults.found:
        print(f"FAULT: {fault}")
    print(f"{path}: {'ok' if not faults.found else f'{len(faults.found)} faults'}")
    return 1 if faults.found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
