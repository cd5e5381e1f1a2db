#!/usr/bin/python3
"""Write the six button images of the crash notice window into res/1/.

Each image is an 86 x 30 SVG: a rounded background in the state colour and
the caption as white glyph outlines taken from a regular-weight CJK sans-serif
font. The glyphs are fitted onto fixed ink boxes, so the result does not
depend on the font's own metrics beyond the shapes themselves.

Needs fontTools (Debian: python3-fonttools). Output is deterministic.

    tools/make-button-svgs.py [--font FILE] [--face FAMILY] [--out DIR]
"""

import argparse
import os
import sys

from fontTools.misc.bezierTools import calcCubicBounds, calcQuadraticBounds
from fontTools.pens.basePen import BasePen
from fontTools.pens.boundsPen import BoundsPen
from fontTools.ttLib import TTCollection, TTFont

DEFAULT_FONT = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
DEFAULT_FACE = "Noto Sans CJK SC"

WIDTH, HEIGHT = 86, 30
CORNER_RX, CORNER_RY = 3.7, 3.6
KAPPA = 0.5523  # control-point ratio of a cubic quarter-ellipse

STATE_FILLS = ("#00ADCC", "#2899BD", "#1C7B92")  # normal, hover, pressed

# Ink boxes in image units. x1 is None where only the start of a glyph is
# fixed; that glyph then keeps the caption's vertical scale horizontally too.
CAPTIONS = (
    {
        "name": "1abnormal_btn_restart",
        "text": "重新启动",
        "x": ((11.8, None), (28.0, None), (44.2, None), (60.6, 74.2)),
        "y": (7.9, 22.1),
    },
    {
        "name": "1abnormal_btn_drop_out",
        "text": "退出",
        "x": ((25.3, 39.5), (48.8, 60.7)),
        "y": (8.2, 21.8),
    },
)


def fmt(value, decimals=2):
    """Shortest fixed-point text of value at the given precision."""
    text = "%.*f" % (decimals, value)
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    if text in ("-0", ""):
        text = "0"
    return text


def point(x, y, decimals=2):
    return fmt(x, decimals) + "," + fmt(y, decimals)


def background_path():
    """The full rectangle with elliptical corners, clockwise from top left."""
    w, h, rx, ry = WIDTH, HEIGHT, CORNER_RX, CORNER_RY
    kx, ky = KAPPA * rx, KAPPA * ry

    def p(x, y):
        return point(x, y, 4)

    return "".join((
        "M", p(rx, 0),
        "H", fmt(w - rx, 4),
        "C", p(w - rx + kx, 0), " ", p(w, ry - ky), " ", p(w, ry),
        "V", fmt(h - ry, 4),
        "C", p(w, h - ry + ky), " ", p(w - rx + kx, h), " ", p(w - rx, h),
        "H", fmt(rx, 4),
        "C", p(rx - kx, h), " ", p(0, h - ry + ky), " ", p(0, h - ry),
        "V", fmt(ry, 4),
        "C", p(0, ry - ky), " ", p(rx - kx, 0), " ", p(rx, 0),
        "Z",
    ))


class SvgPathPen(BasePen):
    """Turns a glyph outline into SVG path data under an axis-aligned
    transform, rounding every coordinate, and keeps the bounds of what it
    wrote so that the placement can be checked on the rounded result."""

    def __init__(self, glyph_set, sx, sy, dx, dy):
        super().__init__(glyph_set)
        self.sx, self.sy, self.dx, self.dy = sx, sy, dx, dy
        self.parts = []
        self.bounds = None
        self.current = None

    def _map(self, pt):
        x = round(self.dx + self.sx * pt[0], 2)
        y = round(self.dy + self.sy * pt[1], 2)
        return (x + 0.0, y + 0.0)

    def _grow(self, box):
        if self.bounds is None:
            self.bounds = box
        else:
            b = self.bounds
            self.bounds = (min(b[0], box[0]), min(b[1], box[1]),
                           max(b[2], box[2]), max(b[3], box[3]))

    def _moveTo(self, pt):
        self.current = self._map(pt)
        self.parts.append("M" + point(*self.current))

    def _lineTo(self, pt):
        p = self._map(pt)
        if p == self.current:
            return
        self._grow((min(p[0], self.current[0]), min(p[1], self.current[1]),
                    max(p[0], self.current[0]), max(p[1], self.current[1])))
        self.parts.append("L" + point(*p))
        self.current = p

    def _curveToOne(self, pt1, pt2, pt3):
        c1, c2, p = self._map(pt1), self._map(pt2), self._map(pt3)
        self._grow(calcCubicBounds(self.current, c1, c2, p))
        self.parts.append("C" + " ".join(point(*q) for q in (c1, c2, p)))
        self.current = p

    def _qCurveToOne(self, pt1, pt2):
        c, p = self._map(pt1), self._map(pt2)
        self._grow(calcQuadraticBounds(self.current, c, p))
        self.parts.append("Q" + " ".join(point(*q) for q in (c, p)))
        self.current = p

    def _closePath(self):
        self.parts.append("Z")

    def _endPath(self):
        # An open contour is closed implicitly when filled.
        pass

    def data(self):
        return "".join(self.parts)


def open_face(path, family):
    """The font in path; in a collection, the face whose family is family."""
    if path.lower().endswith((".ttc", ".otc")):
        collection = TTCollection(path)
        for font in collection.fonts:
            if font["name"].getDebugName(1) == family:
                return font
        raise SystemExit("no face named %r in %s" % (family, path))
    return TTFont(path)


def glyph_bounds(glyph_set, name):
    pen = BoundsPen(glyph_set)
    glyph_set[name].draw(pen)
    if pen.bounds is None:
        raise SystemExit("glyph %s has no outline" % name)
    return pen.bounds


def caption_paths(font, caption):
    """Path data and measured ink bounds of every glyph of one caption.

    All glyphs share one baseline and one vertical scale, chosen so that
    their joint ink fills the caption's y range. Horizontally each glyph's
    ink starts at its given x; where its end is given as well, it is
    scaled to reach it."""
    glyph_set = font.getGlyphSet()
    cmap = font.getBestCmap()
    names = []
    for ch in caption["text"]:
        if ord(ch) not in cmap:
            raise SystemExit("font has no glyph for %s" % ch)
        names.append(cmap[ord(ch)])
    boxes = [glyph_bounds(glyph_set, n) for n in names]

    y_low = min(b[1] for b in boxes)
    y_high = max(b[3] for b in boxes)
    top, bottom = caption["y"]
    scale_y = (bottom - top) / (y_high - y_low)

    glyphs = []
    for name, box, (x0, x1) in zip(names, boxes, caption["x"]):
        scale_x = scale_y if x1 is None else (x1 - x0) / (box[2] - box[0])
        # Font y grows upwards, image y downwards.
        pen = SvgPathPen(glyph_set, scale_x, -scale_y,
                         x0 - scale_x * box[0], top + scale_y * y_high)
        glyph_set[name].draw(pen)
        glyphs.append((pen.data(), pen.bounds, scale_x, scale_y))
    return glyphs


def document(fill, glyphs):
    lines = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg version="1.1" xmlns="http://www.w3.org/2000/svg" '
        'viewBox="0 0 %d %d">' % (WIDTH, HEIGHT),
        '<style type="text/css">.bg{fill:%s}.fg{fill:#FFFFFF}</style>' % fill,
        '<g id="background">',
        '<path class="bg" d="%s"/>' % background_path(),
        '</g>',
        '<g id="caption">',
    ]
    lines += ['<path class="fg" d="%s"/>' % g[0] for g in glyphs]
    lines += ['</g>', '</svg>', '']
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--font", default=DEFAULT_FONT,
                        help="font file (default: %(default)s)")
    parser.add_argument("--face", default=DEFAULT_FACE,
                        help="family to take from a font collection "
                             "(default: %(default)s)")
    parser.add_argument("--out", default=os.path.join(here, "..", "res", "1"),
                        help="output folder (default: res/1)")
    args = parser.parse_args()

    font = open_face(args.font, args.face)
    os.makedirs(args.out, exist_ok=True)
    for caption in CAPTIONS:
        glyphs = caption_paths(font, caption)
        for state, fill in enumerate(STATE_FILLS, start=1):
            file_name = "%s%d.svg" % (caption["name"], state)
            with open(os.path.join(args.out, file_name), "w",
                      encoding="utf-8", newline="\n") as out:
                out.write(document(fill, glyphs))
            print(file_name, "background", fill)
            for ch, (_, b, sx, sy) in zip(caption["text"], glyphs):
                print("  %s  x %6.2f .. %6.2f   y %6.2f .. %6.2f   "
                      "scale %.5f x %.5f" % (ch, b[0], b[2], b[1], b[3], sx, sy))
    return 0


if __name__ == "__main__":
    sys.exit(main())
