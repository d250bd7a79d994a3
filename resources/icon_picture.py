"""The application's picture: a green rounded square bearing a white quill over a scroll.

Every shape is a signed distance function in unit coordinates (0..1, y downwards), so each
size is drawn afresh rather than scaled from a large bitmap, and edges get exact coverage
(soft alpha) instead of a hard cut-out. The same layers also give the 16-colour rendering,
where each layer names the standard-palette colour that stands in for its own.
"""

import math

# Indices into the standard Windows 16-colour palette.
BLACK, DARK_GREEN, DARK_YELLOW, GREY_192, WHITE = 0, 2, 3, 8, 15


def _clamp(value, low=0.0, high=1.0):
    return low if value < low else high if value > high else value


def _mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def _rounded_box(cx, cy, half_w, half_h, radius):
    def distance(x, y):
        qx = abs(x - cx) - half_w + radius
        qy = abs(y - cy) - half_h + radius
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - radius
    return distance


def _capsule(ax, ay, bx, by, radius):
    dx, dy = bx - ax, by - ay
    length_sq = dx * dx + dy * dy

    def distance(x, y):
        t = _clamp(((x - ax) * dx + (y - ay) * dy) / length_sq)
        return math.hypot(x - ax - t * dx, y - ay - t * dy) - radius
    return distance


def _circle(cx, cy, radius):
    return lambda x, y: math.hypot(x - cx, y - cy) - radius


def _grown(shape, amount):
    return lambda x, y: shape(x, y) - amount


def _union(*shapes):
    return lambda x, y: min(shape(x, y) for shape in shapes)


def _subtract(shape, hole):
    return lambda x, y: max(shape(x, y), -hole(x, y))


class _Quill:
    """A feather lying along the line from its nib to its top end.

    The vane is widest two thirds of the way up and wider on its left side; the distance
    is divided by the slope of the outline so edges keep the same softness all along.
    """

    def __init__(self, nib, top, vane_start, left_width, right_width, bend):
        self.nib = nib
        self.length = math.hypot(top[0] - nib[0], top[1] - nib[1])
        self.along = ((top[0] - nib[0]) / self.length, (top[1] - nib[1]) / self.length)
        self.across = (-self.along[1], self.along[0])
        self.vane_start = vane_start
        self.left_width, self.right_width = left_width, right_width
        self.bend = bend

    def local(self, x, y):
        """Position along the quill (0 at the nib, 1 at the top) and signed offset from its axis."""
        rx, ry = x - self.nib[0], y - self.nib[1]
        t = (rx * self.along[0] + ry * self.along[1]) / self.length
        offset = rx * self.across[0] + ry * self.across[1]
        return t, offset - self.bend * math.sin(math.pi * _clamp(t))

    @staticmethod
    def _outline(span):
        """Half-width of the vane, 0..1, over its length: narrow below, full and rounded above."""
        span = _clamp(span)
        return math.sin(math.pi * span ** 1.5) ** 0.6

    def _width_and_slope(self, t):
        span = (t - self.vane_start) / (1.0 - self.vane_start)
        if span <= 0.0 or span >= 1.0:
            return 0.0, 0.0
        step = 1e-3
        slope = (self._outline(span + step) - self._outline(span - step)) / (2 * step)
        return self._outline(span), slope / ((1.0 - self.vane_start) * self.length)

    def point(self, t, offset):
        """The position `offset` across the axis at `t` along the quill."""
        offset += self.bend * math.sin(math.pi * _clamp(t))
        return (self.nib[0] + t * self.length * self.along[0] + offset * self.across[0],
                self.nib[1] + t * self.length * self.along[1] + offset * self.across[1])

    def edge(self, t, side):
        """The offset of the vane's edge at `t` on the left (-1) or right (+1) side."""
        width = self.left_width if side < 0 else self.right_width
        return side * width * self._width_and_slope(t)[0]

    def split(self, t, side, radius):
        """A thin cut from near the axis out through the edge, slanting towards the top as barbs do."""
        inner = self.point(t, 0.3 * self.edge(t, side))
        outer = self.point(t + 0.07, 1.4 * self.edge(t + 0.07, side))
        return _capsule(inner[0], inner[1], outer[0], outer[1], radius)

    def vane(self, x, y):
        t, offset = self.local(x, y)
        shape, slope = self._width_and_slope(t)
        width = self.left_width if offset < 0 else self.right_width
        if shape <= 0.0:
            along_gap = max(self.vane_start - t, t - 1.0) * self.length
            return max(along_gap, abs(offset))
        return (abs(offset) - width * shape) / math.hypot(1.0, width * slope)

    def shaft(self, start, end, radius):
        def distance(x, y):
            t, offset = self.local(x, y)
            along_gap = max(start - t, t - end, 0.0) * self.length
            return math.hypot(along_gap, offset) - radius
        return distance

    def nib_tip(self, length, radius):
        """A tapering point from the nib up to `length` of the quill."""
        def distance(x, y):
            t, offset = self.local(x, y)
            if t < 0.0:
                return math.hypot(t * self.length, offset)
            width = radius * _clamp(t / length)
            return max(abs(offset) - width, (t - length) * self.length)
        return distance


class Layer:
    """One shape, painted with a colour (a fixed RGB triple or a function of the position)."""

    def __init__(self, shape, colour, palette_index, opacity=1.0, softness=1.0, clip=None):
        self.shape, self.colour, self.palette_index = shape, colour, palette_index
        self.opacity, self.softness, self.clip = opacity, softness, clip

    def coverage(self, x, y, pixel):
        cover = _clamp(0.5 - self.shape(x, y) / (pixel * self.softness))
        if cover > 0.0 and self.clip is not None:
            cover = min(cover, _clamp(0.5 - self.clip(x, y) / pixel))
        return cover * self.opacity

    def rgb(self, x, y):
        return self.colour(x, y) if callable(self.colour) else self.colour


def _tile_layers(pixel):
    """The green rounded square: a darker rim around a face that darkens downwards."""
    margin = round(1 / (32 * pixel)) * pixel
    tile = _rounded_box(0.5, 0.5, 0.5 - margin, 0.5 - margin, 0.2)

    def face(x, y):
        return _mix((74, 184, 96), (34, 134, 62), _clamp((y - 0.1) / 0.8))
    return tile, [
        Layer(tile, (24, 98, 45), DARK_GREEN),
        Layer(_grown(tile, -max(pixel, 0.018)), face, DARK_GREEN),
    ]


def _scroll_layers(pixel):
    """An upright sheet of parchment rolled at top and bottom."""
    roll_radius = 0.062
    rolls = _union(_capsule(0.19, 0.27, 0.69, 0.27, roll_radius), _capsule(0.19, 0.79, 0.69, 0.79, roll_radius))
    roll_ends = _union(_circle(0.19, 0.27, roll_radius * 0.55), _circle(0.19, 0.79, roll_radius * 0.55))
    scroll = _union(_rounded_box(0.44, 0.53, 0.22, 0.26, 0.02), rolls)

    def paper(x, y):
        return _mix((255, 246, 214), (240, 222, 170), _clamp((x - 0.25) / 0.4))

    def roll_shade(x, y):
        near = min(abs(y - 0.27), abs(y - 0.79)) / roll_radius
        return _mix((247, 230, 180), (196, 160, 92), _clamp(near))
    return [
        Layer(_grown(scroll, max(0.6 * pixel, 0.012)), (110, 84, 34), BLACK),
        Layer(scroll, paper, GREY_192),
        Layer(rolls, roll_shade, DARK_YELLOW),
        Layer(roll_ends, (150, 116, 56), BLACK),
    ]


def _quill_layers(size, pixel, tile):
    """The white quill lying across the scroll, its shadow falling on scroll and tile."""
    bold = _clamp(28.0 / size, 1.0, 1.6)  # below 28 px a plain vane would blur into a grey line
    quill = _Quill(nib=(0.36, 0.78), top=(0.84, 0.13), vane_start=0.26,
                   left_width=0.115 * bold, right_width=0.07 * bold, bend=0.025)
    shaft_radius = max(0.012, 0.55 * pixel)
    vane = quill.vane
    if size >= 64:  # below that the cuts only blur the vane
        vane = _subtract(vane, _union(quill.split(0.5, -1, 0.006), quill.split(0.7, 1, 0.006)))
    feather = _union(vane, quill.shaft(0.06, 1.02, shaft_radius * 1.4))
    outline = _grown(feather, max(0.55 * pixel, 0.014))

    def shadow(x, y):
        return outline(x - 0.025, y - 0.03)
    layers = [
        Layer(shadow, (0, 40, 10), None, opacity=0.35, softness=3.0, clip=tile),
        Layer(outline, (38, 58, 48), BLACK),
        Layer(feather, (255, 255, 255), WHITE),
    ]
    if size >= 32:  # smaller, the shaft line would grey the whole vane
        layers.append(Layer(quill.shaft(0.3, 0.97, shaft_radius * 0.6), (196, 206, 214), GREY_192))
    layers.append(Layer(quill.nib_tip(0.1, max(0.024, 0.9 * pixel)), (40, 44, 52), BLACK))
    return layers


def _layers(size):
    """The picture's layers, bottom first."""
    pixel = 1.0 / size
    tile, tile_layers = _tile_layers(pixel)
    return tile_layers + _scroll_layers(pixel) + _quill_layers(size, pixel, tile)


def render_rgba(size):
    """The picture at `size` pixels: rows top first, each pixel (r, g, b, a) with straight alpha."""
    layers = _layers(size)
    pixel = 1.0 / size
    rows = []
    for row in range(size):
        y = (row + 0.5) * pixel
        line = []
        for column in range(size):
            x = (column + 0.5) * pixel
            line.append(_composite(layers, x, y, pixel))
        rows.append(line)
    return rows


def _composite(layers, x, y, pixel):
    red = green = blue = alpha = 0.0  # premultiplied
    for layer in layers:
        cover = layer.coverage(x, y, pixel)
        if cover <= 0.0:
            continue
        r, g, b = layer.rgb(x, y)
        keep = 1.0 - cover
        red, green, blue = r * cover + red * keep, g * cover + green * keep, b * cover + blue * keep
        alpha = cover + alpha * keep
    if alpha <= 0.0:
        return (0, 0, 0, 0)
    return (round(red / alpha), round(green / alpha), round(blue / alpha), round(alpha * 255))


def render_palette16(size):
    """The picture with one standard-palette index a pixel (None where transparent).

    A layer shows where it covers at least half of a pixel; shading layers have no
    16-colour form and are left out.
    """
    layers = [layer for layer in _layers(size) if layer.palette_index is not None]
    pixel = 1.0 / size
    rows = []
    for row in range(size):
        y = (row + 0.5) * pixel
        line = []
        for column in range(size):
            x = (column + 0.5) * pixel
            index = None
            for layer in layers:
                if layer.shape(x, y) <= 0.0:
                    index = layer.palette_index
            line.append(index)
        rows.append(line)
    return rows
