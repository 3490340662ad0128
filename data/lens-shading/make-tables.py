#!/usr/bin/env python3
"""Writes the synthetic lens-shading tables of this folder.

Each file is the reader's lens-shading status record (4 bytes: 1 = table stored, entry count
low byte first, flags: bit 0 16-bit values, bit 1 16-bit register addresses) followed by the
data record (the entries, each address then value, low byte first).

The values are SYNTHETIC: a smooth radial gain rise over a 12 x 8 grid, not a calibration of
any real sensor. They exercise the loader with realistic sizes and layouts.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, flags, entries):
    address_bytes = 2 if flags & 2 else 1
    value_bytes = 2 if flags & 1 else 1
    out = bytearray([1, len(entries) & 0xFF, len(entries) >> 8, flags])
    for reg, value in entries:
        out += reg.to_bytes(address_bytes, "little")
        out += value.to_bytes(value_bytes, "little")
    assert len(out) - 4 <= 512, "the data record holds 512 bytes"
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(out)


def grid():
    entries = []
    for row in range(8):
        for col in range(12):
            r = math.hypot((col - 5.5) / 5.5, (row - 3.5) / 3.5) / math.sqrt(2)
            gain = int(round(0x0100 * (1.0 + 0.6 * r * r)))  # 8.8 fixed point
            entries.append((0x3600 + 2 * (row * 12 + col), gain))
    return entries


def short():
    return [(0x40 + i, 0x80 + 4 * i) for i in range(16)]


if __name__ == "__main__":
    write("ar1820hs-grid-16bit.bin", 3, grid())
    write("ar1820hs-short-8bit.bin", 0, short())
