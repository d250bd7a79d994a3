"""The version-information resource, written byte for byte, and a reader that checks it.

windres's own VERSIONINFO statement leaves the alignment bytes behind a value out of the
block lengths, which Windows' readers tolerate but which is not the layout we ship; so the
blocks are laid out here.

Every block: total length, value length (bytes for raw data, characters for text), type
(1 text, 0 raw data), the key in UTF-16 with its terminating zero, zero bytes up to a
four-byte boundary, the value, zero bytes up to a four-byte boundary, then the children.
"""

import struct

TEXT, RAW = 1, 0
_FIXED_INFO_SIGNATURE = 0xFEEF04BD


def _utf16_with_zero(text):
    return text.encode("utf-16-le") + b"\0\0"


def _aligned(data):
    return data + bytes(-len(data) % 4)


def block(key, kind, value=b"", value_length=0, children=()):
    head = _aligned(struct.pack("<HHH", 0, value_length, kind) + _utf16_with_zero(key))
    whole = _aligned(head + value) + b"".join(children)
    return struct.pack("<H", len(whole)) + whole[2:]


def string(key, text):
    encoded = _utf16_with_zero(text)
    return block(key, TEXT, encoded, len(encoded) // 2)


def _version_words(version):
    major, minor, build, revision = version
    return (major << 16) | minor, (build << 16) | revision


def fixed_file_info(file_version, product_version, file_flags_mask, file_os, file_type):
    """The thirteen 32-bit fields; no flags set, no subtype, no date."""
    return struct.pack("<13I", _FIXED_INFO_SIGNATURE, 0x10000, *_version_words(file_version),
                       *_version_words(product_version), file_flags_mask, 0, file_os, file_type, 0, 0, 0)


def version_resource(fixed_info, language, code_page, strings):
    """The whole resource: fixed information, one string table, one translation pair."""
    table_key = f"{language:04X}{code_page:04X}"
    table = block(table_key, TEXT, children=[string(key, text) for key, text in strings])
    translation = block("Translation", RAW, struct.pack("<HH", language, code_page), 4)
    return block("VS_VERSION_INFO", RAW, fixed_info, len(fixed_info), children=[
        block("StringFileInfo", TEXT, children=[table]),
        block("VarFileInfo", TEXT, children=[translation]),
    ])


class Node:
    """One block as read back: key, type, value length, value bytes and children."""

    def __init__(self, key, kind, value_length, value, children):
        self.key, self.kind, self.value_length = key, kind, value_length
        self.value, self.children = value, children

    def text(self):
        return self.value.decode("utf-16-le").rstrip("\0")


def read_block(data, offset=0, end=None):
    """Reads the block at `offset`; returns (Node, None) or (None, a description of the fault)."""
    end = len(data) if end is None else end
    if offset % 4 or offset + 6 > end:
        return None, f"block at {offset} is misaligned or cut short"
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    if length % 4 or length < 6 or offset + length > end:
        return None, f"block at {offset} has length {length}, not a multiple of four inside its parent"
    block_end = offset + length
    key_end = offset + 6
    while key_end + 1 < block_end and data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    if key_end + 1 >= block_end:
        return None, f"block at {offset} has no terminated key"
    key = data[offset + 6:key_end].decode("utf-16-le")
    value_start = key_end + 2
    value_start += -value_start % 4
    value_size = value_length * 2 if kind == TEXT else value_length
    value_end = value_start + value_size
    if value_end > block_end:
        return None, f"value of {key!r} runs past its block"
    children, child = [], value_end + (-value_end % 4)
    if child > block_end:
        return None, f"alignment behind the value of {key!r} runs past its block"
    while child < block_end:
        node, fault = read_block(data, child, block_end)
        if fault:
            return None, fault
        children.append(node)
        child += struct.unpack_from("<H", data, child)[0]
    return Node(key, kind, value_length, data[value_start:value_end], children), None
