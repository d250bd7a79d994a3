"""Byte forms of icon images: device-independent bitmaps (4, 8 and 32 bits) and PNG.

Pictures come in as rows, top first: (r, g, b, a) tuples with straight alpha, or for the
16-colour form one standard-palette index a pixel (None where transparent).
"""

import struct
import sys
import zlib

# The standard Windows 16-colour palette, in its usual order.
STANDARD_PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (128, 128, 128), (192, 192, 192), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]

BITMAP_HEADER_SIZE = 40
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

# An 8-bit icon has only a 1-bit mask: a pixel shows when it is at least half opaque.
_OPAQUE_ENOUGH = 128


def stop(message):
    """Ends the generator, and so the build, with `message` rather than let a wrong file through."""
    sys.exit(f"resource generator: {message}")


def row_bytes(width, bit_count):
    """Bytes of one bitmap row, rounded up to a multiple of four."""
    return (width * bit_count + 31) // 32 * 4


def bitmap_image_size(size, bit_count):
    """Bytes of the colour bitmap and the mask together."""
    return (row_bytes(size, bit_count) + row_bytes(size, 1)) * size


def bitmap_resource_size(size, bit_count):
    palette_entries = 1 << bit_count if bit_count <= 8 else 0
    return BITMAP_HEADER_SIZE + 4 * palette_entries + bitmap_image_size(size, bit_count)


def _header(size, bit_count):
    colours_used = 1 << bit_count if bit_count <= 8 else 0
    return struct.pack("<IiiHHIIiiII", BITMAP_HEADER_SIZE, size, 2 * size, 1, bit_count, 0,
                       bitmap_image_size(size, bit_count), 0, 0, colours_used, 0)


def _palette_bytes(palette, entries):
    padded = list(palette) + [(0, 0, 0)] * (entries - len(palette))
    return b"".join(bytes((b, g, r, 0)) for r, g, b in padded)


def _pack_row(values, bit_count):
    """Packs small integers (bit_count 1, 4 or 8) most significant first, padded to four bytes."""
    per_byte = 8 // bit_count
    out = bytearray()
    for start in range(0, len(values), per_byte):
        byte = 0
        for position, value in enumerate(values[start:start + per_byte]):
            byte |= value << (8 - bit_count * (position + 1))
        out.append(byte)
    out.extend(bytes(row_bytes(len(values), bit_count) - len(out)))
    return bytes(out)


def _mask(transparent_rows):
    return b"".join(_pack_row([1 if clear else 0 for clear in row], 1) for row in reversed(transparent_rows))


def bitmap_4bit(index_rows):
    """A 16-colour icon image on the standard palette; transparent pixels are black under a set mask bit."""
    size = len(index_rows)
    colours = b"".join(_pack_row([index or 0 for index in row], 4) for row in reversed(index_rows))
    mask = _mask([[index is None for index in row] for row in index_rows])
    return _header(size, 4) + _palette_bytes(STANDARD_PALETTE, 16) + colours + mask


def bitmap_8bit(rgba_rows):
    """A 256-colour icon image with a palette made for this picture.

    Entry 0 is black and serves the transparent pixels, so that the screen shows through
    where the mask is set; the picture's own colours take up to 255 entries.
    """
    size = len(rgba_rows)
    opaque = [pixel[:3] for row in rgba_rows for pixel in row if pixel[3] >= _OPAQUE_ENOUGH]
    palette = [(0, 0, 0)] + median_cut(opaque, 255)
    nearest = {}

    def index_of(pixel):
        if pixel[3] < _OPAQUE_ENOUGH:
            return 0
        colour = pixel[:3]
        if colour not in nearest:
            nearest[colour] = 1 + min(range(len(palette) - 1), key=lambda i: _distance(colour, palette[i + 1]))
        return nearest[colour]

    colours = b"".join(_pack_row([index_of(pixel) for pixel in row], 8) for row in reversed(rgba_rows))
    mask = _mask([[pixel[3] < _OPAQUE_ENOUGH for pixel in row] for row in rgba_rows])
    return _header(size, 8) + _palette_bytes(palette, 256) + colours + mask


def bitmap_32bit(rgba_rows):
    """A colour-with-alpha icon image; the mask marks exactly the fully transparent pixels."""
    size = len(rgba_rows)
    colours = b"".join(bytes((b, g, r, a)) if a else bytes(4) for row in reversed(rgba_rows) for r, g, b, a in row)
    mask = _mask([[pixel[3] == 0 for pixel in row] for row in rgba_rows])
    return _header(size, 32) + colours + mask


def _distance(a, b):
    return sum((x - y) * (x - y) for x, y in zip(a, b))


def median_cut(colours, limit):
    """At most `limit` colours standing for `colours` (a list with repeats), weighted by use."""
    counts = {}
    for colour in colours:
        counts[colour] = counts.get(colour, 0) + 1
    if len(counts) <= limit:
        return sorted(counts)
    boxes = [list(counts.items())]
    while len(boxes) < limit:
        splittable = [box for box in boxes if len(box) > 1]
        if not splittable:
            break
        box = max(splittable, key=_widest_range)
        boxes.remove(box)
        boxes.extend(_split(box))
    return sorted(_weighted_mean(box) for box in boxes)


def _widest_range(box):
    return max(max(c[channel] for c, _ in box) - min(c[channel] for c, _ in box) for channel in range(3))


def _split(box):
    channel = max(range(3), key=lambda ch: max(c[ch] for c, _ in box) - min(c[ch] for c, _ in box))
    box = sorted(box, key=lambda item: item[0][channel])
    half, running = sum(n for _, n in box) / 2, 0
    for cut, (_, n) in enumerate(box[:-1], start=1):
        running += n
        if running >= half:
            break
    return box[:cut], box[cut:]


def _weighted_mean(box):
    total = sum(n for _, n in box)
    return tuple(round(sum(c[channel] * n for c, n in box) / total) for channel in range(3))


def _paeth(a, b, c):
    estimate = a + b - c
    pa, pb, pc = abs(estimate - a), abs(estimate - b), abs(estimate - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def _filtered(kind, line, previous):
    out = bytearray(len(line))
    for i, value in enumerate(line):
        left = line[i - 4] if i >= 4 else 0
        up = previous[i]
        up_left = previous[i - 4] if i >= 4 else 0
        guess = (0, left, up, (left + up) // 2, _paeth(left, up, up_left))[kind]
        out[i] = (value - guess) & 0xFF
    return bytes(out)


def _filtered_rows(rgba_rows):
    """For every row, its bytes under each of the five PNG filters."""
    lines = [bytes(channel for pixel in row for channel in pixel) for row in rgba_rows]
    previous = bytes(len(lines[0]))
    rows = []
    for line in lines:
        rows.append([_filtered(kind, line, previous) for kind in range(5)])
        previous = line
    return rows


def _scanlines(filtered_rows, choose):
    out = bytearray()
    for candidates in filtered_rows:
        kind = choose(candidates)
        out.append(kind)
        out += candidates[kind]
    return bytes(out)


def _filter_choices():
    """Each of the five PNG filters for every row, and the usual per-row choice (smallest sum)."""
    fixed = [lambda candidates, kind=kind: kind for kind in range(5)]

    def adaptive(candidates):
        return min(range(5), key=lambda k: sum(min(v, 256 - v) for v in candidates[k]))
    return fixed + [adaptive]


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_of_exact_size(rgba_rows, wanted_size):
    """An 8-bit RGBA, non-interlaced PNG of exactly `wanted_size` bytes: IHDR, one IDAT, IEND."""
    size = len(rgba_rows)
    header = _chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    trailer = _chunk(b"IEND", b"")
    stream_size = wanted_size - len(PNG_SIGNATURE) - len(header) - len(trailer) - 12
    filtered = _filtered_rows(rgba_rows)
    candidates = [_scanlines(filtered, choose) for choose in _filter_choices()]
    raw = min(candidates, key=lambda data: len(zlib.compress(data, 9)))
    stream = zlib_stream_of_exact_size(raw, stream_size)
    return PNG_SIGNATURE + header + _chunk(b"IDAT", stream) + trailer


def zlib_stream_of_exact_size(raw, wanted_size):
    """A zlib stream of exactly `wanted_size` bytes that inflates to `raw`.

    Deflate rarely lands on a given size, so the stream ends with the last `tail` bytes of
    `raw` in a stored (uncompressed) block, `tail` chosen so that what is left over is a
    few bytes, which empty blocks fill.
    """
    limit = min(len(raw), 0xFFFF)
    deflated_whole = len(_deflated_head(raw, 0))
    tail = wanted_size - deflated_whole
    best = None  # (left over, tail, head) with the fewest bytes left over
    for _ in range(32):
        tail = max(1, min(tail, limit))
        head = _deflated_head(raw, tail)
        left_over = wanted_size - len(head) - (5 + tail) - 4
        if left_over >= 2 and (best is None or left_over < best[0]):
            best = (left_over, tail, head)
        if 2 <= left_over <= 6:
            break
        tail += left_over - 2
    if best is None:
        stop(f"cannot make a zlib stream of exactly {wanted_size} bytes from {len(raw)} bytes "
             f"of image data (deflated whole: {deflated_whole} bytes)")
    left_over, tail, head = best
    stored = b"\x00" + struct.pack("<HH", tail, tail ^ 0xFFFF) + raw[-tail:]
    stream = head + stored + _empty_blocks(left_over) + struct.pack(">I", zlib.adler32(raw))
    if len(stream) != wanted_size or zlib.decompress(stream) != raw:
        stop("the padded zlib stream does not hold the image data")
    return stream


def _deflated_head(raw, tail):
    """The zlib header and the deflated `raw` less its last `tail` bytes, ending on a byte boundary."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 15, 9)
    return compressor.compress(raw[:len(raw) - tail]) + compressor.flush(zlib.Z_SYNC_FLUSH)


class _BitWriter:
    """Deflate's bit order: each byte filled from its lowest bit."""

    def __init__(self):
        self.bits = []

    def put(self, *bits):
        self.bits.extend(bits)

    def put_bytes(self, data):
        self.align()
        for byte in data:
            self.bits.extend(byte >> i & 1 for i in range(8))

    def align(self):
        self.bits.extend([0] * (-len(self.bits) % 8))

    def data(self):
        self.align()
        return bytes(sum(bit << i for i, bit in enumerate(self.bits[start:start + 8]))
                     for start in range(0, len(self.bits), 8))


def _empty_blocks(size):
    """Exactly `size` (at least 2) bytes of empty deflate blocks, from a byte boundary, the last one final.

    An empty stored block takes 5 bytes and an empty fixed-code block 10 bits; stored blocks
    make up fives, and one to four fixed-code blocks end the run in 2 to 5 bytes, or one
    fixed-code and one stored block in 6.
    """
    end = (size - 2) % 5 + 2
    writer = _BitWriter()

    def fixed(final):
        writer.put(final, 1, 0, *[0] * 7)  # BFINAL, BTYPE 01 (low bit first), end-of-block code

    def stored(final):
        writer.put(final, 0, 0)
        writer.put_bytes(b"\x00\x00\xff\xff")  # LEN 0 and its complement

    for _ in range((size - end) // 5):
        stored(0)
    if end == 6:
        fixed(0)
        stored(1)
    else:
        for count in range(end - 1, 0, -1):
            fixed(1 if count == 1 else 0)
    return writer.data()


def png_rgba(rgba_rows):
    """A plain PNG of the picture, for people to look at."""
    size = len(rgba_rows)
    raw = b"".join(b"\0" + bytes(channel for pixel in row for channel in pixel) for row in rgba_rows)
    return (PNG_SIGNATURE + _chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + _chunk(b"IDAT", zlib.compress(raw, 9)) + _chunk(b"IEND", b""))
