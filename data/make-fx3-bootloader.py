#!/usr/bin/env python3
"""Writes fx3_bootloader.img: the stand-in FX3 boot loader that the camera readers' bridge
firmware component writes to a reader's boot area.

It carries no program of any product. Layout (all multi-byte values little-endian):

    0       'C', 'Y', 0x10, 0xB0           image signature, control byte, image type
    4       uint32 length in words (5142)  the one section
    8       uint32 load address
    12      5142 data words                 deterministic filler with two USB device descriptors
    20580   uint32 0, uint32 entry address  end of sections
    20588   uint32 checksum                 sum of the section's data words, modulo 2**32

The two device descriptors carry the maker's vendor id followed by the product ids 0xE300 and
0xE200. The 0xE300 one sits with its product id on a 4-byte boundary, the 0xE200 one with its
product id 2 bytes past one, so that writing a product id 0xE3xx over both changes the checksum
by lo + lo * 0x10000 + 0x01000000 (lo: the product id's low byte).

Run it from anywhere; it writes next to itself and is deterministic.
"""

import os
import struct

VENDOR_ID = 0x3A8D
IMAGE_SIZE = 20592
HEADER = bytes([ord("C"), ord("Y"), 0x10, 0xB0])
LOAD_ADDRESS = 0x40003000
DATA_OFFSET = 12
DATA_WORDS = (IMAGE_SIZE - DATA_OFFSET - 8 - 4) // 4
E3_PID_OFFSET = 0x3000  # on a 4-byte boundary
E2_PID_OFFSET = 0x3022  # 2 bytes past a boundary
PID_IN_DESCRIPTOR = 10  # idProduct's offset in a USB device descriptor


def filler(length):
    """xorshift32 bytes, with no vendor-id low byte so that no stray id place appears."""
    state = 0x2545F491
    out = bytearray()
    while len(out) < length:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        out += struct.pack("<I", state)
    vid_low = VENDOR_ID & 0xFF
    return bytearray(b if b != vid_low else b ^ 0x01 for b in out[:length])


def device_descriptor(bcd_usb, max_packet, product_id):
    return struct.pack("<BBHBBBBHHHBBBB", 18, 1, bcd_usb, 0, 0, 0, max_packet, VENDOR_ID,
                       product_id, 0x0100, 1, 2, 0, 1)


def build():
    image = bytearray(IMAGE_SIZE)
    image[0:4] = HEADER
    struct.pack_into("<II", image, 4, DATA_WORDS, LOAD_ADDRESS)
    data_end = DATA_OFFSET + DATA_WORDS * 4
    image[DATA_OFFSET:data_end] = filler(DATA_WORDS * 4)
    for pid_offset, bcd_usb, max_packet, product_id in (
            (E3_PID_OFFSET, 0x0300, 0x09, 0xE300),
            (E2_PID_OFFSET, 0x0210, 0x40, 0xE200)):
        start = pid_offset - PID_IN_DESCRIPTOR
        image[start:start + 18] = device_descriptor(bcd_usb, max_packet, product_id)
    struct.pack_into("<II", image, data_end, 0, LOAD_ADDRESS)
    words = struct.unpack_from("<%dI" % DATA_WORDS, image, DATA_OFFSET)
    struct.pack_into("<I", image, IMAGE_SIZE - 4, sum(words) & 0xFFFFFFFF)
    return bytes(image)


def check(image):
    assert len(image) == IMAGE_SIZE and image[:2] == b"CY"
    assert E3_PID_OFFSET % 4 == 0 and E2_PID_OFFSET % 4 == 2
    vid = struct.pack("<H", VENDOR_ID)
    for high, pid_offset in ((0xE3, E3_PID_OFFSET), (0xE2, E2_PID_OFFSET)):
        pattern = vid + bytes([0x00, high])
        assert image.count(pattern) == 1, "exactly one place for 0x%02X" % high
        assert image.rfind(pattern) + 2 == pid_offset


def main():
    image = build()
    check(image)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fx3_bootloader.img")
    with open(path, "wb") as out:
        out.write(image)


if __name__ == "__main__":
    main()
