#!/usr/bin/env python3
"""Writes the design-time bitmaps under resources/images/ as Windows BMP files.

The three palette images are 24 x 24 pixels with 256 colours, drawn below as
24 rows of 24 characters; the about box's banner (371 x 65) is drawn by code:
a blue gradient, a shield and the product's name in a small pixel font. Every
file is 8 bits per pixel with a full 256-entry palette (the named colours
first, then a 6 x 6 x 6 colour cube and a grey ramp), uncompressed, and is
read back and compared with its drawing before it is written.

Usage: scripts/make_bitmaps.py [output-folder]   (default: resources/images)
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_gifs import PALETTE as PICTOGRAM_PALETTE  # noqa: E402  (the same colours as the pages' images)

# The pictograms' colours, but for the background: the desktop's face colour
# instead of the GIFs' transparent white.
NAMED = [('.', (0xD4, 0xD0, 0xC8))] + [entry for entry in PICTOGRAM_PALETTE if entry[0] != '.']


def build_palette():
    colours = [rgb for _, rgb in NAMED]
    for r in range(6):
        for g in range(6):
            for b in range(6):
                colours.append((r * 51, g * 51, b * 51))
    level = 0
    while len(colours) < 256:
        colours.append((level, level, level))
        level += 8
    assert len(colours) == 256
    return colours


PALETTE = build_palette()
INDEX = {ch: i for i, (ch, _) in enumerate(NAMED)}

ICONS = {
    # The security dialog: an administration window with a padlock.
    'TZELIWSECURITYDLG': """
........................
.kkkkkkkkkkkkkkkkkkk....
.kbbbbbbbbbbbbbbbbbk....
.kbwbwbwbbbbbbbbbbbk....
.kkkkkkkkkkkkkkkkkkk....
.kwwwwwwwwwwwwwwwwwk....
.kwhhhhhwwhhhhhhhhwk....
.kwwwwwwwwwwwwwwwwwk....
.kwhhhhwwwhhhhhhwwwk....
.kwwwwwwwwwwwwkkkkkk....
.kwhhhhhhhwwwkyyyyyk....
.kwwwwwwwwwwkyokkkoyk...
.kwhhhhhwwwwkyk...kyk...
.kwwwwwwwwwwkyk...kyk...
.kwhhhhhhwwkkkkkkkkkkk..
.kwwwwwwwwwkyyyyyyyyyk..
.kkkkkkkkkkkyyyyyyyyyk..
...........kyyyokoyyyk..
...........kyyyokoyyyk..
...........kyyyyoyyyyk..
...........kyyyyoyyyyk..
...........kyyyyyyyyyk..
...........kkkkkkkkkkk..
........................
""",
    # The form policy dialog: a form whose items are ticked, hidden or barred.
    'TZELIWFORMPOLICYDLG': """
........................
..kkkkkkkkkkkkkkkkkkkk..
..kddddddddddddddddddk..
..kdwdwdwddddddddddddk..
..kkkkkkkkkkkkkkkkkkkk..
..kwwwwwwwwwwwwwwwwwwk..
..kwkkkkkwwhhhhhhhhhwk..
..kwknwwkwwwwwwwwwwwwk..
..kwkwnnkwwhhhhhhhwwwk..
..kwknwnkwwwwwwwwwwwwk..
..kwkkkkkwwwwwwwwwwwwk..
..kwwwwwwwwwwwwwwwwwwk..
..kwkkkkkwwhhhhhhhhwwk..
..kwkrwrkwwwwwwwwwwwwk..
..kwkwrwkwwhhhhhwwwwwk..
..kwkrwrkwwwwwwwwwwwwk..
..kwkkkkkwwwwwwwwwwwwk..
..kwwwwwwwwwwwwwwwwwwk..
..kwkkkkkwwgggggggggwk..
..kwkggwkwwwwwwwwwwwwk..
..kwkkkkkwwgggggggwwwk..
..kwwwwwwwwwwwwwwwwwwk..
..kkkkkkkkkkkkkkkkkkkk..
........................
""",
    # The change-password dialog: a key over a masked password box.
    'TZELIWCHANGEPASSWORDDLG': """
........................
........................
....kkkkk...............
...kyyyyyk..............
..kyyoooyyk.............
..kyo...oyk.............
..kyo...oykkkkkkkkkkk...
..kyo...oyyyyyyyyyyyyk..
..kyyoooyykkkkkykkykyk..
...kyyyyyk.....k..k.k...
....kkkkk...............
........................
..kkkkkkkkkkkkkkkkkkkk..
..kwwwwwwwwwwwwwwwwwwk..
..kwwwwwwwwwwwwwwwwwwk..
..kwwkwwkwwkwwkwwkwwwk..
..kwwwkkkwkkkwkkkwkkkk..
..kwwkwwkwwkwwkwwkwwwk..
..kwwwwwwwwwwwwwwwwwwk..
..kwwwwwwwwwwwwwwwwwwk..
..kkkkkkkkkkkkkkkkkkkk..
........................
........................
........................
""",
}

# A 5 x 7 pixel font for the banner's text (capitals, lower case as used).
FONT = {
    'Q': ["01110", "10001", "10001", "10001", "10101", "10010", "01101"],
    'u': ["00000", "00000", "10001", "10001", "10001", "10011", "01101"],
    'e': ["00000", "00000", "01110", "10001", "11111", "10000", "01110"],
    'l': ["01100", "00100", "00100", "00100", "00100", "00100", "01110"],
    'm': ["00000", "00000", "11010", "10101", "10101", "10001", "10001"],
    'I': ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    'W': ["10001", "10001", "10001", "10101", "10101", "10101", "01010"],
    'S': ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    'c': ["00000", "00000", "01110", "10000", "10000", "10001", "01110"],
    'r': ["00000", "00000", "10110", "11001", "10000", "10000", "10000"],
    'i': ["00100", "00000", "01100", "00100", "00100", "00100", "01110"],
    't': ["01000", "01000", "11100", "01000", "01000", "01001", "00110"],
    'y': ["00000", "00000", "10001", "10001", "01111", "00001", "01110"],
    ' ': ["00000"] * 7,
}


def nearest(rgb):
    return min(range(len(PALETTE)),
               key=lambda i: sum((a - b) ** 2 for a, b in zip(PALETTE[i], rgb)))


def icon_rows(name, art):
    rows = [line for line in art.strip('\n').split('\n')]
    if len(rows) != 24 or any(len(r) != 24 for r in rows):
        raise SystemExit(name + ': the drawing must be 24 rows of 24 characters')
    try:
        return [[INDEX[ch] for ch in row] for row in rows]
    except KeyError as e:
        raise SystemExit(name + ': unknown colour ' + str(e))


def banner_rows(width=371, height=65):
    top, bottom = (0x1B, 0x45, 0x7A), (0x2F, 0x6D, 0xB5)
    ramp = [nearest(tuple(t + (b - t) * y // (height - 1) for t, b in zip(top, bottom)))
            for y in range(height)]
    rows = [[ramp[y]] * width for y in range(height)]
    gold, white, outline = INDEX['y'], INDEX['w'], INDEX['k']
    # A shield at the left: gold edge, blue field, white keyhole.
    cx, y0, y1 = 34, 8, 57
    for y in range(y0, y1):
        half = 20 if y < 38 else max(0, 20 - (y - 38) * 20 // (y1 - 38))
        for x in range(cx - half, cx + half + 1):
            edge = abs(x - cx) >= half - 2 or y < y0 + 2
            rows[y][x] = gold if edge else INDEX['b']
    for y in range(20, 30):
        for x in range(cx - 4, cx + 5):
            if (x - cx) ** 2 + (y - 25) ** 2 <= 16:
                rows[y][x] = white
    for y in range(29, 42):
        for x in range(cx - 2, cx + 3):
            rows[y][x] = white
    # The product's name, each font pixel drawn 3 x 3 with a dark shadow.
    text, scale, x0, ty = 'Quelm IW Security', 3, 72, 22
    for shadow, colour in ((1, outline), (0, white)):
        x = x0
        for ch in text:
            glyph = FONT[ch]
            for gy, line in enumerate(glyph):
                for gx, bit in enumerate(line):
                    if bit == '1':
                        for dy in range(scale):
                            for dx in range(scale):
                                px, py = x + gx * scale + dx + shadow, ty + gy * scale + dy + shadow
                                if px < width and py < height:
                                    rows[py][px] = colour
            x += 5 * scale + 2
    # A thin gold rule under the name.
    for x in range(x0, min(width - 4, x0 + len(text) * (5 * scale + 2))):
        rows[ty + 8 * scale + 2][x] = gold
    return rows


def bmp(rows):
    height, width = len(rows), len(rows[0])
    stride = (width + 3) // 4 * 4
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        pixels += bytes(row) + bytes(stride - width)
    palette = b''.join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    offset = 14 + 40 + len(palette)
    header = b'BM' + struct.pack('<IHHI', offset + len(pixels), 0, 0, offset)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 8, 0, len(pixels), 2835, 2835, 256, 256)
    return header + info + palette + bytes(pixels)


def read_back(data):
    size, offset = struct.unpack_from('<I', data, 2)[0], struct.unpack_from('<I', data, 10)[0]
    assert data[:2] == b'BM' and size == len(data)
    _, width, height, planes, bits, comp = struct.unpack_from('<IiiHHI', data, 14)
    assert planes == 1 and bits == 8 and comp == 0
    stride = (width + 3) // 4 * 4
    rows = []
    for y in range(height):
        start = offset + (height - 1 - y) * stride
        rows.append(list(data[start:start + width]))
    return rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'resources', 'images')
    os.makedirs(folder, exist_ok=True)
    pictures = {name: icon_rows(name, art) for name, art in ICONS.items()}
    pictures['ABOUTBANNER'] = banner_rows()
    for name, rows in pictures.items():
        data = bmp(rows)
        if read_back(data) != rows:
            raise SystemExit(name + ': the bitmap does not read back as drawn')
        path = os.path.join(folder, name + '.bmp')
        with open(path, 'wb') as f:
            f.write(data)
        print('wrote', os.path.normpath(path))


if __name__ == '__main__':
    main()
