#!/usr/bin/env python3
"""PNG files for the clipboard e2e test, with the standard library alone.
  png_pixels.py make FILE W H    writes an 8-bit RGBA picture of a fixed pattern
  png_pixels.py pixels FILE      prints "W H SHA256" of the RGBA pixels of an 8-bit RGBA PNG
  png_pixels.py fromppm PPM PNG  writes a binary PPM picture (a screenshot) as an RGB PNG
"""
import hashlib
import struct
import sys
import zlib


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def make(path, width, height):
    rows = b""
    for y in range(height):
        rows += b"\0" + bytes(((x * 7 + y * 3 + c * 50) & 0xFF) for x in range(width) for c in range(4))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    with open(path, "wb") as out:
        out.write(data)


def pixels(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "não é PNG"
    at, idat = 8, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour == 6 and interlace == 0, "formato inesperado"
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw, stride, out, prev = zlib.decompress(idat), width * 4, bytearray(), bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        out += line
        prev = line
    print(width, height, hashlib.sha256(bytes(out)).hexdigest())


def from_ppm(source, target):
    data = open(source, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    assert fields[0] == b"P6" and fields[3] == b"255", "não é PPM binário"
    width, height = int(fields[1]), int(fields[2])
    stride = width * 3
    rows = b"".join(b"\0" + data[at + y * stride:at + (y + 1) * stride] for y in range(height))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    with open(target, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    if sys.argv[1] == "fromppm":
        from_ppm(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        pixels(sys.argv[2])
