#!/usr/bin/env python3
"""Writes the 16 x 16 pictograms under resources/images/ as GIF89a files.

Each picture is drawn below as 16 rows of 16 characters over one shared
palette; '.' is the transparent background. The encoder is a plain GIF LZW
encoder, and every file is decoded again and compared with its drawing before
it is written, so a fault in the encoder cannot produce a broken image.

Usage: scripts/make_gifs.py [output-folder]   (default: resources/images)
"""

import os
import struct
import sys

# One palette for every picture, so the set looks alike.
PALETTE = [
    ('.', (0xFF, 0xFF, 0xFF)),  # transparent
    ('k', (0x1F, 0x2A, 0x44)),  # outline
    ('b', (0x2F, 0x6D, 0xB5)),  # blue
    ('l', (0x9C, 0xC3, 0xE6)),  # light blue
    ('s', (0xF2, 0xC9, 0xA0)),  # skin
    ('y', (0xE8, 0xB3, 0x2A)),  # gold
    ('o', (0x9A, 0x6B, 0x12)),  # dark gold
    ('r', (0xD0, 0x21, 0x2E)),  # red
    ('w', (0xFF, 0xFF, 0xFF)),  # white
    ('g', (0x7A, 0x80, 0x8A)),  # grey
    ('h', (0xC8, 0xCD, 0xD4)),  # light grey
    ('n', (0x3C, 0x8D, 0x40)),  # green
    ('d', (0x1B, 0x45, 0x7A)),  # dark blue
    ('p', (0xF4, 0xA6, 0x8C)),  # pink (eraser)
    ('e', (0x55, 0x55, 0x55)),  # dark grey
    ('c', (0xFF, 0xF2, 0xB8)),  # cream
]
TRANSPARENT = 0
INDEX = {ch: i for i, (ch, _) in enumerate(PALETTE)}

PICTURES = {
    'IW_GFX_user': """
................
......kkkk......
.....kssssk.....
....kssssssk....
....kssssssk....
....kssssssk....
....kssssssk....
.....kssssk.....
......kkkk......
....kkbbbbkk....
...kbbbbbbbbk...
..kbbbbbbbbbbk..
..kbbbbbbbbbbk..
..kbbbbbbbbbbk..
..kkkkkkkkkkkk..
................
""",
    'IW_GFX_groups': """
................
................
..kkkk..........
.kssssk.........
.kssssk...kkkk..
.kssssk..kssssk.
..kkkk...kssssk.
.kllllk..kssssk.
kllllllk..kkkk..
kllllllkkbbbbbk.
kllllllkbbbbbbbk
kllllllkbbbbbbbk
kllllllkbbbbbbbk
kllllllkbbbbbbbk
kkkkkkkkkkkkkkkk
................
""",
    'IW_GFX_permission': """
................
................
................
..kkkk..........
.kyyyyk.........
kyyyyyyk........
kyyk.kykkkkkkkk.
kyk...kyyyyyyyyk
kyk...kyyoyyoyyk
kyyk.kykkkyykyyk
kyyyyyyk..kyk.kk
.kyyyyk...kk....
..kkkk..........
................
................
................
""",
    'IW_GFX_userpermission': """
....kkkk........
...kssssk.......
..kssssssk......
..kssssssk......
..kssssssk......
...kssssk.......
....kkkk........
..kkbbbbkk......
.kbbbbbbbbkkkk..
kbbbbbbbbkyyyyk.
kbbbbbbbkyykkyyk
kbbbbbbbkyk..kyk
kbbbbbbbkyykkyyk
kkkkkkkkkkyyyyk.
.........kyk....
........kyyk....
""",
    'IW_GFX_disable': """
......kkkk......
....kkrrrrkk....
..kkrrrrrrrrkk..
..krrrkkkkrrrk..
.krrrrk...krrrk.
.krrrrrk...krrk.
krrkkrrrk...krrk
krrk.krrrk..krrk
krrk..krrrk.krrk
krrk...krrrkkrrk
.krrk...krrrrrk.
.krrrk...krrrrk.
..krrrkkkkrrrk..
..kkrrrrrrrrkk..
....kkrrrrkk....
......kkkk......
""",
    'IW_GFX_hide': """
................
.............kr.
............krk.
.....kkkkkkkrk..
...kkwwwwwkrk...
..kwwwbbbkrkwk..
.kwwwbbkkrkwwwk.
kwwwwbkkrkbwwwwk
kwwwwbkrkkbwwwwk
.kwwwkrkkbbwwwk.
..kwkrkbbbwwwk..
...krkwwwwwkk...
..krkkkkkkk.....
.krk............
.rk.............
................
""",
    'IW_GFX_custom': """
................
......kkkk......
...kk.kggk.kk...
..kggkkggkkggk..
...kggggggggk...
...kgghhhhggk...
.kkkghk..khgkkk.
.kggghk..khgggk.
.kggghk..khgggk.
.kkkghk..khgkkk.
...kgghhhhggk...
...kggggggggk...
..kggkkggkkggk..
...kk.kggk.kk...
......kkkk......
................
""",
    'IW_GFX_readonly': """
............kkk.
...........kpppk
..........kppppk
.........kkppk..
........kyhhk...
.......kyyyok...
......kyyyok....
.....kyyyok.....
....kyyyok.kkkk.
...kcyyok..k..k.
..kccok....k..k.
.kcck.....kkkkkk
.kek......kggggk
.kk.......kgeegk
..........kggggk
..........kkkkkk
""",
    'IW_GFX_component': """
................
................
.kkkkkkkkkkkkkk.
.kbbbbbbbbbwbwk.
.kbbbbbbbbbbbbk.
.kkkkkkkkkkkkkk.
.kwwwwwwwwwwwwk.
.kwllllllllllwk.
.kwwwwwwwwwwwwk.
.kwllllllllwwwk.
.kwwwwwwwwwwwwk.
.kwhhhhwkhhhhwk.
.kwwwwwwwwwwwwk.
.kkkkkkkkkkkkkk.
................
................
""",
    'IW_GFX_comptype': """
................
......kkkkkkkkkk
......kddddddddk
......kwwwwwwwwk
...kkkkkkkkkkwwk
...kbbbbbbbbkwwk
...kwwwwwwwwkwwk
kkkkkkkkkkwwkwwk
kbbbbbbbbkwwkkkk
kwwwwwwwwkwwk...
kwlllllwwkwwk...
kwwwwwwwwkkkk...
kwlllwwwwk......
kwwwwwwwwk......
kkkkkkkkkk......
................
""",
    'IW_GFX_policy': """
................
.......kk.......
.....kkbbkk.....
...kkbbbbbbkk...
..kbbbbbbbbbbk..
..kbbbbbbbbwbk..
..kbbbbbbbwwbk..
..kbwbbbbwwbbk..
..kbwwbbwwbbbk..
...kbwwwwbbbk...
...kbbwwbbbbk...
....kbbbbbbk....
.....kbbbbk.....
......kbbk......
.......kk.......
................
""",
}


def rows_of(name, art):
    rows = [r for r in art.strip('\n').split('\n')]
    if len(rows) != 16 or any(len(r) != 16 for r in rows):
        raise SystemExit('%s: the drawing must be 16 rows of 16 characters (%s)'
                         % (name, [len(r) for r in rows]))
    try:
        return [INDEX[ch] for row in rows for ch in row]
    except KeyError as e:
        raise SystemExit('%s: colour %s is not in the palette' % (name, e))


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.bits = 0

    def write(self, code, size):
        self.acc |= code << self.bits
        self.bits += size
        while self.bits >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.bits -= 8

    def finish(self):
        if self.bits:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


def lzw_encode(pixels, min_size):
    """GIF LZW: variable-width codes, least significant bit first.

    The code width grows when the next free code no longer fits; the decoder
    adds each entry one code later than the encoder, which is why the width
    is checked against next > 2**width after an entry is added, and once more
    before the end code.
    """
    clear = 1 << min_size
    end = clear + 1
    out = BitWriter()

    def reset():
        return {(i,): i for i in range(clear)}, end + 1, min_size + 1

    table, next_code, size = reset()
    out.write(clear, size)
    current = ()
    for p in pixels:
        extended = current + (p,)
        if extended in table:
            current = extended
            continue
        out.write(table[current], size)
        if next_code < 4096:
            table[extended] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            # The table is full: start afresh.
            out.write(clear, size)
            table, next_code, size = reset()
        current = (p,)
    if current:
        out.write(table[current], size)
        if next_code == (1 << size) and size < 12:
            size += 1
    out.write(end, size)
    return out.finish()


def lzw_decode(data, min_size, count):
    """The reference decoder the encoder is checked against."""
    clear = 1 << min_size
    end = clear + 1
    pos = 0
    bitpos = 0

    def read(size):
        nonlocal pos, bitpos
        value = 0
        for i in range(size):
            if pos >= len(data):
                raise ValueError('code stream ends early')
            bit = (data[pos] >> bitpos) & 1
            value |= bit << i
            bitpos += 1
            if bitpos == 8:
                bitpos = 0
                pos += 1
        return value

    out = []
    table = None
    size = min_size + 1
    prev = None
    while True:
        code = read(size)
        if code == clear:
            table = [(i,) for i in range(clear)] + [None, None]
            size = min_size + 1
            prev = None
            continue
        if code == end:
            break
        if table is None:
            raise ValueError('no clear code first')
        if code < len(table) and table[code] is not None:
            entry = table[code]
            if prev is not None:
                table.append(prev + entry[:1])
        elif code == len(table) and prev is not None:
            entry = prev + prev[:1]
            table.append(entry)
        else:
            raise ValueError('bad code %d' % code)
        out.extend(entry)
        prev = entry
        if len(table) == (1 << size) and size < 12:
            size += 1
    if len(out) != count:
        raise ValueError('decoded %d pixels, expected %d' % (len(out), count))
    return out


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def gif(pixels, width=16, height=16):
    bits = 4  # 16 colours
    assert len(PALETTE) == 1 << bits
    table_size_field = bits - 1
    out = bytearray(b'GIF89a')
    out += struct.pack('<HHBBB', width, height, 0x80 | (7 << 4) | table_size_field,
                       TRANSPARENT, 0)
    for _, (r, g, b) in PALETTE:
        out += bytes((r, g, b))
    # Graphic control extension: no disposal, no delay, index 0 transparent.
    out += bytes((0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, TRANSPARENT, 0x00))
    out += b'\x2C' + struct.pack('<HHHHB', 0, 0, width, height, 0)
    min_size = max(2, bits)
    stream = lzw_encode(pixels, min_size)
    if lzw_decode(stream, min_size, len(pixels)) != list(pixels):
        raise SystemExit('the encoder does not round-trip')
    out.append(min_size)
    out += sub_blocks(stream)
    out.append(0x3B)
    return bytes(out)


def self_test():
    # Long runs and random data exercise width changes and table resets.
    import random
    rnd = random.Random(7)
    for n, colours in ((1, 16), (300, 2), (5000, 16), (70000, 16), (70000, 3)):
        data = [rnd.randrange(colours) for _ in range(n)]
        for min_size in (2, 4, 8) if colours <= 4 else (4, 8):
            assert lzw_decode(lzw_encode(data, min_size), min_size, n) == data
    data = [0] * 100000
    assert lzw_decode(lzw_encode(data, 4), 4, len(data)) == data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'resources', 'images')
    self_test()
    os.makedirs(folder, exist_ok=True)
    for name, art in PICTURES.items():
        path = os.path.join(folder, name + '.gif')
        with open(path, 'wb') as f:
            f.write(gif(rows_of(name, art)))
        print('wrote', os.path.normpath(path))


if __name__ == '__main__':
    main()
