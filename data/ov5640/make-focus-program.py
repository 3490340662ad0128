#!/usr/bin/env python3
"""Writes focus-program.bin: a stand-in for the sensor's focus-controller program.

3,875 bytes: the text "PFOC", a filler pattern, and last the 16-bit sum (high byte first) of
every byte before it. The simulated sensor recognises the program by the text and the sum.
"""
n = 3875
body = bytearray(b'PFOC')
i = 0
while len(body) < n - 2:
    body.append((i * 37 + 11) & 0xFF)
    i += 1
s = sum(body) & 0xFFFF
body += bytes([s >> 8, s & 0xFF])
open('focus-program.bin', 'wb').write(body)
