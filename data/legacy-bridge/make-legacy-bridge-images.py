#!/usr/bin/env python3
"""Writes the two stand-in 8051 programs of the older readers' USB bridge as Intel HEX:

    eeprom_loader.hex     the small program that serves the bridge EEPROM (vendor request 0xA2)
    reader_firmware.hex   the reader firmware that serves the command channel

Neither carries code of any product: each is an LJMP at 0x0000, a 16-byte signature at 0x0040
by which the simulated bridge knows what it runs, and deterministic filler. The record layout
matches what the library's built-in record tables require:

    image             data records   data bytes   highest byte address
    eeprom_loader          375          4,965            0x13D8
    reader_firmware        473          6,177            0x189F

Data come in runs of contiguous bytes separated by small gaps, each run split into records of
at most 16 bytes; every address stays below 0x2000. Each file ends with the end record.
Run it from anywhere; it writes next to itself and is deterministic.
"""

import os

SIGNATURE_ADDRESS = 0x0040
ENTRY_ADDRESS = 0x0060


class Image:
    def __init__(self, name, signature, records, data_bytes, highest, runs, seed):
        assert len(signature) == 15
        self.name = name
        self.signature = signature.encode("ascii") + b"\0"
        self.records = records
        self.data_bytes = data_bytes
        self.highest = highest
        self.runs = runs
        self.seed = seed


IMAGES = [
    Image("eeprom_loader", "PLW-RI-EELOADER", 375, 4965, 0x13D8, 90, 0x5EED0A2),
    Image("reader_firmware", "PLW-RI-FIRMWARE", 473, 6177, 0x189F, 110, 0x5EED0EE),
]


class Random:
    """xorshift32, so that the output never depends on the Python version."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        s = self.state
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        self.state = s
        return s

    def below(self, n):
        return self.next() % n


def spread(rng, total, count, low, high):
    """count integers in [low, high] summing to total, chosen deterministically."""
    values = [low] * count
    left = total - low * count
    assert 0 <= left <= (high - low) * count
    while left > 0:
        i = rng.below(count)
        if values[i] < high:
            values[i] += 1
            left -= 1
    return values


def layout(image, rng):
    """Run lengths and the gaps in front of each run (the first run starts at 0x0000)."""
    waste = image.records * 16 - image.data_bytes  # unused record room, at most 15 per run
    gap_total = image.highest + 1 - image.data_bytes
    # The first run holds the vector and the signature whole: give it records of its own.
    first_records = 8
    run_records = [first_records] + spread(rng, image.records - first_records, image.runs - 1, 1, 12)
    run_waste = [0] + spread(rng, waste, image.runs - 1, 0, 15)
    lengths = [16 * r - w for r, w in zip(run_records, run_waste)]
    assert all(length > 0 for length in lengths)
    gaps = [0] + spread(rng, gap_total, image.runs - 1, 0, 4)
    return run_records, lengths, gaps


def filler(rng, length):
    return bytearray(rng.next() & 0xFF for _ in range(length))


def build(image):
    rng = Random(image.seed)
    run_records, lengths, gaps = layout(image, rng)
    memory = {}
    address = 0
    runs = []
    for count, length, gap in zip(run_records, lengths, gaps):
        address += gap
        data = filler(rng, length)
        runs.append((address, count, data))
        address += length
    first_address, first_count, first = runs[0]
    first[0:3] = bytes([0x02, ENTRY_ADDRESS >> 8, ENTRY_ADDRESS & 0xFF])  # LJMP entry
    first[SIGNATURE_ADDRESS:SIGNATURE_ADDRESS + 16] = image.signature
    first[ENTRY_ADDRESS:ENTRY_ADDRESS + 2] = bytes([0x80, 0xFE])  # SJMP $: idle loop
    records = []
    for start, count, data in runs:
        # Split the run into count records as evenly as the 16-byte limit allows.
        sizes = spread(rng, len(data), count, 1, 16)
        offset = 0
        for size in sizes:
            records.append((start + offset, bytes(data[offset:offset + size])))
            offset += size
    return records


def hex_line(length, address, kind, data):
    fields = bytes([length, address >> 8, address & 0xFF, kind]) + data
    checksum = (-sum(fields)) & 0xFF
    return ":" + (fields + bytes([checksum])).hex().upper() + "\n"


def check(image, records):
    assert len(records) == image.records
    assert sum(len(d) for _, d in records) == image.data_bytes
    assert max(a + len(d) - 1 for a, d in records) == image.highest
    assert all(a + len(d) <= 0x2000 and 1 <= len(d) <= 16 for a, d in records)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for image in IMAGES:
        records = build(image)
        check(image, records)
        text = "".join(hex_line(len(d), a, 0, d) for a, d in records)
        text += hex_line(0, 0, 1, b"")
        with open(os.path.join(here, image.name + ".hex"), "w", newline="\n") as out:
            out.write(text)


if __name__ == "__main__":
    main()
