#!/usr/bin/env python3
"""Draws the demo site's pictures and sound with nothing but the standard library.

Run from the example folder: python3 tools/make_images.py
"""
import math
import struct
import wave
import zlib


def png(path, width, height, pixel):
    """Writes an RGBA PNG whose colours come from pixel(x, y)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", header))
        out.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        out.write(chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def quirlo(x, y, size=128):
    """A rounded tile with a teal-to-indigo gradient and a white ring with a tail: a Q."""
    c = (size - 1) / 2
    dx, dy = x - c, y - c
    # Rounded square mask with soft edges.
    r = size * 0.22
    qx = max(abs(dx) - (c - r), 0)
    qy = max(abs(dy) - (c - r), 0)
    edge = r - math.hypot(qx, qy)
    alpha = max(0.0, min(1.0, edge + 0.5))
    if alpha == 0:
        return (0, 0, 0, 0)
    colour = mix((20, 184, 166), (79, 70, 229), (x + y) / (2 * size))
    # The ring of the Q and its tail.
    d = math.hypot(dx, dy)
    ring = 1 - min(1, abs(d - size * 0.27) / (size * 0.07))
    tail = 0.0
    tx, ty = dx - size * 0.16, dy - size * 0.16
    along = (tx + ty) / math.sqrt(2)
    across = abs(tx - ty) / math.sqrt(2)
    if -size * 0.06 < along < size * 0.16 and across < size * 0.06:
        tail = 1.0
    white = max(ring, tail)
    white = max(0.0, min(1.0, white * 3))
    colour = mix(colour, (255, 255, 255), white)
    return colour + (int(alpha * 255),)


def landscape(x, y, width=240, height=135):
    """A small landscape for the media examples: sky, sun, two hills."""
    sky = mix((186, 230, 253), (224, 242, 254), y / height)
    if math.hypot(x - width * 0.75, y - height * 0.3) < 16:
        sky = (251, 191, 36)
    hill1 = height * 0.62 + 18 * math.sin(x / 28.0)
    hill2 = height * 0.75 + 12 * math.sin(x / 17.0 + 1.3)
    if y > hill2:
        return (21, 128, 61, 255)
    if y > hill1:
        return (74, 222, 128, 255)
    return sky + (255,)


png("Public/images/Quirlo.png", 128, 128, quirlo)
png("Public/images/landscape.png", 240, 135, landscape)

# Half a second of a soft A (440 Hz) for the audio example.
with wave.open("Public/media/tone.wav", "wb") as out:
    out.setnchannels(1)
    out.setsampwidth(1)
    out.setframerate(8000)
    frames = bytearray()
    for i in range(4000):
        fade = min(1.0, i / 400, (4000 - i) / 400)
        frames.append(int(128 + 60 * fade * math.sin(2 * math.pi * 440 * i / 8000)))
    out.writeframes(bytes(frames))
