#!/usr/bin/env python3
"""Packs the program's icon pictures into the Windows icon file.

    scripts/make-windows-icon.py OUT.ico 48.png 32.png 16.png

Each picture goes in three times: 4 and 8 bits per pixel (a palette and a
transparency mask) and 32 bits per pixel (with alpha), as Windows picks the
entry that fits the screen. Pictures are read through ImageMagick's
`convert` (RGBA bytes); colours beyond what a palette holds are reduced by it.
The result is kept in the repository (packaging/windows/lumo-update.ico), so
the build does not need this script.
"""
import struct
import subprocess
import sys


def rgba(path, colors=None):
    args = ["convert", path]
    if colors:
        args += ["-colors", str(colors)]
    size = subprocess.run(["identify", "-format", "%w %h", path], check=True,
                          capture_output=True, text=True).stdout.split()
    w, h = int(size[0]), int(size[1])
    data = subprocess.run(args + ["-depth", "8", "rgba:-"], check=True, capture_output=True).stdout
    if len(data) != w * h * 4:
        sys.exit(f"{path}: unexpected pixel data")
    return w, h, data


def mask_rows(w, h, data):
    """AND mask, bottom-up, rows padded to 32 bits: 1 = transparent."""
    stride = ((w + 31) // 32) * 4
    out = bytearray()
    for y in reversed(range(h)):
        row = bytearray(stride)
        for x in range(w):
            if data[(y * w + x) * 4 + 3] < 128:
                row[x // 8] |= 0x80 >> (x % 8)
        out += row
    return bytes(out)


def dib(w, h, bpp, pixels, palette=b""):
    colors = len(palette) // 4
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, bpp, 0, len(pixels), 0, 0, colors, 0)
    return header + palette + pixels


def entry_32(w, h, data):
    rows = bytearray()
    for y in reversed(range(h)):
        for x in range(w):
            r, g, b, a = data[(y * w + x) * 4:(y * w + x) * 4 + 4]
            rows += bytes((b, g, r, a))
    return dib(w, h, 32, bytes(rows) + mask_rows(w, h, data))


def entry_indexed(path, bpp):
    limit = 1 << bpp
    w, h, data = rgba(path, limit - 1)
    palette = []
    index = {}
    for i in range(w * h):
        r, g, b, a = data[i * 4:i * 4 + 4]
        if a >= 128 and (r, g, b) not in index:
            index[(r, g, b)] = len(palette)
            palette.append((r, g, b))
    if len(palette) > limit:
        sys.exit(f"{path}: {len(palette)} colours do not fit {bpp} bits")
    palette += [(0, 0, 0)] * (limit - len(palette))
    stride = ((w * bpp + 31) // 32) * 4
    rows = bytearray()
    for y in reversed(range(h)):
        row = bytearray(stride)
        for x in range(w):
            r, g, b, a = data[(y * w + x) * 4:(y * w + x) * 4 + 4]
            value = index[(r, g, b)] if a >= 128 else 0
            if bpp == 8:
                row[x] = value
            else:
                row[x // 2] |= value << (4 if x % 2 == 0 else 0)
        rows += row
    pal = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    return w, h, limit, dib(w, h, bpp, bytes(rows) + mask_rows(w, h, data), pal)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    entries = []
    for path in sys.argv[2:]:
        for bpp in (4, 8):
            w, h, colors, blob = entry_indexed(path, bpp)
            entries.append((w, h, colors if colors < 256 else 0, bpp, blob))
        w, h, data = rgba(path)
        entries.append((w, h, 0, 32, entry_32(w, h, data)))
    out = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for w, h, colors, bpp, blob in entries:
        out += struct.pack("<BBBBHHII", w % 256, h % 256, colors, 0, 1, bpp, len(blob), offset)
        offset += len(blob)
    out += b"".join(e[4] for e in entries)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
