#!/usr/bin/env python3
"""Generates the executable's resources into OUTPUT_DIR.

    make_resources.py OUTPUT_DIR

Writes the fourteen icon images (icon_<id>.bin), the icon group (icon_group.bin), the
version block (version.bin), qvel.rc that gives them their numbered ids in language 1033,
and preview-256.png, preview-48.png and preview-16.png for people to look at. Each file is
read back and checked before the build may use it; any fault stops the build.

Only the Python standard library is used, so this runs wherever the build runs.
"""

import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import icon_formats  # noqa: E402
import icon_picture  # noqa: E402
import version_block  # noqa: E402
from icon_formats import stop  # noqa: E402

BITMAP, PNG = "bitmap", "png"

# The icon group in stored order: size, colour count, bit count, bytes in resource, id, form.
ICONS = [
    (32, 16, 4, 744, 2, BITMAP),
    (16, 16, 4, 296, 3, BITMAP),
    (48, 0, 8, 3752, 4, BITMAP),
    (32, 0, 8, 2216, 5, BITMAP),
    (16, 0, 8, 1384, 6, BITMAP),
    (256, 0, 32, 23634, 7, PNG),
    (128, 0, 32, 67624, 8, BITMAP),
    (64, 0, 32, 16936, 9, BITMAP),
    (48, 0, 32, 9640, 10, BITMAP),
    (40, 0, 32, 6760, 11, BITMAP),
    (32, 0, 32, 4264, 12, BITMAP),
    (24, 0, 32, 2440, 13, BITMAP),
    (20, 0, 32, 1720, 14, BITMAP),
    (16, 0, 32, 1128, 15, BITMAP),
]
GROUP_ID = 1
GROUP_SIZE = 6 + 14 * len(ICONS)

LANGUAGE_EN_US = 0x0409
CODE_PAGE_UTF16 = 1200
VERSION = (2018, 6, 9, 0)
VERSION_ID = 1
VERSION_SIZE = 624
FILE_FLAGS_ALL = 0x3F
FILE_OS_NT_WINDOWS32 = 0x40004
FILE_TYPE_APPLICATION = 1
# In the order Windows' tools write them: alphabetical by key. The notice's length is
# part of what makes the block its fixed size.
STRINGS = [
    ("Comments", " "),
    ("CompanyName", "Company"),
    ("FileDescription", "快速打开Quelvar"),
    ("FileVersion", "1.0.1"),
    ("LegalCopyright", "Copr. Company"),
    ("OriginalFilename", "qvel.exe"),
    ("ProductName", "Quelvar"),
    ("ProductVersion", "1.0.1"),
]

PREVIEW_SIZES = (256, 48, 16)


class Pictures:
    """Renders each size once: the 8-bit and 32-bit images of one size share a rendering."""

    def __init__(self):
        self._rgba = {}

    def rgba(self, size):
        if size not in self._rgba:
            self._rgba[size] = icon_picture.render_rgba(size)
        return self._rgba[size]


def icon_image(pictures, size, bit_count, wanted_bytes, form):
    if form == PNG:
        return icon_formats.png_of_exact_size(pictures.rgba(size), wanted_bytes)
    if bit_count == 4:
        return icon_formats.bitmap_4bit(icon_picture.render_palette16(size))
    if bit_count == 8:
        return icon_formats.bitmap_8bit(pictures.rgba(size))
    return icon_formats.bitmap_32bit(pictures.rgba(size))


def icon_group():
    entries = b"".join(
        struct.pack("<BBBBHHIH", size % 256, size % 256, colours, 0, 1, bits, wanted, icon_id)
        for size, colours, bits, wanted, icon_id, _ in ICONS)
    return struct.pack("<HHH", 0, 1, len(ICONS)) + entries


def version_resource():
    fixed = version_block.fixed_file_info(VERSION, VERSION, FILE_FLAGS_ALL, FILE_OS_NT_WINDOWS32,
                                          FILE_TYPE_APPLICATION)
    return version_block.version_resource(fixed, LANGUAGE_EN_US, CODE_PAGE_UTF16, STRINGS)


# Checks: each reads the bytes back on its own terms instead of trusting the writer.

def check_bitmap_image(data, size, bit_count, icon_id):
    name = f"icon image {icon_id}"
    fields = struct.unpack_from("<IiiHHIIiiII", data)
    colours_used = 1 << bit_count if bit_count <= 8 else 0
    colour_bytes = icon_formats.row_bytes(size, bit_count) * size
    mask_bytes = icon_formats.row_bytes(size, 1) * size
    expected = (40, size, 2 * size, 1, bit_count, 0, colour_bytes + mask_bytes, 0, 0, colours_used, 0)
    if fields != expected:
        stop(f"{name}: bitmap header {fields} should be {expected}")
    palette_bytes = 4 * colours_used
    if len(data) != 40 + palette_bytes + colour_bytes + mask_bytes:
        stop(f"{name}: {len(data)} bytes do not match its header")
    palette = [tuple(data[40 + i * 4:44 + i * 4]) for i in range(colours_used)]
    if any(entry[3] for entry in palette):
        stop(f"{name}: a palette entry has a non-zero fourth byte")
    if bit_count == 4 and [(r, g, b) for b, g, r, _ in palette] != icon_formats.STANDARD_PALETTE:
        stop(f"{name}: the palette is not the standard 16-colour one")
    if bit_count == 32:
        check_mask_follows_alpha(data[40:], size, name)


def check_mask_follows_alpha(bits, size, name):
    mask_row = icon_formats.row_bytes(size, 1)
    masks = bits[4 * size * size:]
    for row in range(size):
        for column in range(size):
            alpha = bits[4 * (row * size + column) + 3]
            masked = masks[row * mask_row + column // 8] >> (7 - column % 8) & 1
            if masked != (alpha == 0):
                stop(f"{name}: mask bit at row {row}, column {column} does not follow alpha {alpha}")


def check_png_image(data, size, icon_id):
    name = f"icon image {icon_id}"
    if not data.startswith(icon_formats.PNG_SIGNATURE):
        stop(f"{name}: no PNG signature")
    chunks, offset = [], len(icon_formats.PNG_SIGNATURE)
    while offset < len(data):
        length, kind = struct.unpack_from(">I4s", data, offset)
        body = data[offset + 8:offset + 8 + length]
        crc = struct.unpack_from(">I", data, offset + 8 + length)[0]
        if len(body) != length or zlib.crc32(kind + body) != crc:
            stop(f"{name}: chunk {kind!r} is cut short or has a wrong CRC")
        chunks.append((kind, body))
        offset += 12 + length
    if [kind for kind, _ in chunks] != [b"IHDR", b"IDAT", b"IEND"]:
        stop(f"{name}: chunks {[kind for kind, _ in chunks]} should be exactly IHDR, IDAT, IEND")
    header = struct.unpack(">IIBBBBB", chunks[0][1])
    if header != (size, size, 8, 6, 0, 0, 0):
        stop(f"{name}: IHDR {header} is not {size}x{size}, 8-bit RGBA, non-interlaced")
    if len(zlib.decompress(chunks[1][1])) != size * (1 + 4 * size):
        stop(f"{name}: the image data does not inflate to {size} rows of {size} RGBA pixels")


def check_images(images):
    for (size, _, bits, wanted, icon_id, form), data in zip(ICONS, images):
        if len(data) != wanted:
            stop(f"icon image {icon_id} is {len(data)} bytes, not {wanted}")
        if form == PNG:
            check_png_image(data, size, icon_id)
        else:
            check_bitmap_image(data, size, bits, icon_id)
    palettes = [data[40:40 + 1024] for (_, _, bits, *_), data in zip(ICONS, images) if bits == 8]
    if len(set(palettes)) != len(palettes):
        stop("two 8-bit icon images share one palette")


def check_group(group, images):
    if len(group) != GROUP_SIZE:
        stop(f"the icon group is {len(group)} bytes, not {GROUP_SIZE}")
    if struct.unpack_from("<HHH", group) != (0, 1, len(ICONS)):
        stop("the icon group's header is not (0, 1, 14)")
    for index, ((size, colours, bits, _, icon_id, _), data) in enumerate(zip(ICONS, images)):
        entry = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
        expected = (size % 256, size % 256, colours, 0, 1, bits, len(data), icon_id)
        if entry != expected:
            stop(f"icon group entry {index + 1} reads {entry}, not {expected} (image {icon_id} as written)")


def check_version(data):
    if len(data) != VERSION_SIZE:
        stop(f"the version block is {len(data)} bytes, not {VERSION_SIZE}")
    root, fault = version_block.read_block(data)
    if fault:
        stop(f"the version block: {fault}")
    if struct.unpack_from("<H", data)[0] != VERSION_SIZE:
        stop("the version block's root length is not its size")
    if (root.key, root.kind, root.value_length) != ("VS_VERSION_INFO", version_block.RAW, 52):
        stop("the version block's root is not VS_VERSION_INFO with 52 bytes of fixed information")
    if [child.key for child in root.children] != ["StringFileInfo", "VarFileInfo"]:
        stop("the version block's children are not StringFileInfo and VarFileInfo")
    string_info, var_info = root.children
    tables = string_info.children
    if len(tables) != 1 or tables[0].key != f"{LANGUAGE_EN_US:04X}{CODE_PAGE_UTF16:04X}":
        stop("the version block does not hold exactly the one string table")
    read_strings = [(entry.key, entry.text(), entry.value_length, entry.kind) for entry in tables[0].children]
    wanted_strings = [(key, text, len(text.encode("utf-16-le")) // 2 + 1, version_block.TEXT) for key, text in STRINGS]
    if read_strings != wanted_strings:
        stop(f"the string table reads {read_strings}")
    translations = var_info.children
    if len(translations) != 1 or translations[0].value != struct.pack("<HH", LANGUAGE_EN_US, CODE_PAGE_UTF16):
        stop("the version block does not hold exactly the one translation pair")


def rc_text(output_dir):
    if '"' in output_dir:
        stop(f"the output folder {output_dir!r} holds a double quote, which a .rc file cannot name")
    lines = ["// Generated by make_resources.py: numbered resources, all in English (United States).",
             "LANGUAGE 0x09, 0x01"]
    for _, _, _, _, icon_id, _ in ICONS:
        lines.append(f'{icon_id} 3 "{output_dir}/icon_{icon_id}.bin"')
    lines.append(f'{GROUP_ID} 14 "{output_dir}/icon_group.bin"')
    lines.append(f'{VERSION_ID} 16 "{output_dir}/version.bin"')
    return "\n".join(lines) + "\n"


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def main(argv):
    if len(argv) != 2:
        stop("usage: make_resources.py OUTPUT_DIR")
    output_dir = os.path.abspath(argv[1])
    os.makedirs(output_dir, exist_ok=True)
    pictures = Pictures()
    images = [icon_image(pictures, size, bits, wanted, form) for size, _, bits, wanted, _, form in ICONS]
    group = icon_group()
    version = version_resource()
    check_images(images)
    check_group(group, images)
    check_version(version)
    for (*_, icon_id, _), data in zip(ICONS, images):
        write(os.path.join(output_dir, f"icon_{icon_id}.bin"), data)
    write(os.path.join(output_dir, "icon_group.bin"), group)
    write(os.path.join(output_dir, "version.bin"), version)
    for size in PREVIEW_SIZES:
        write(os.path.join(output_dir, f"preview-{size}.png"), icon_formats.png_rgba(pictures.rgba(size)))
    write(os.path.join(output_dir, "qvel.rc"), rc_text(output_dir).encode("ascii"))


if __name__ == "__main__":
    main(sys.argv)
