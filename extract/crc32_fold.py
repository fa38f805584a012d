#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Solves the lane constants of the device's NEON CRC-32 fold (crc32.cpp)
and checks them against a bit-at-a-time CRC-32.

The fold keeps 16 bytes S of the range, the running value XORed into its
first four, and replaces S and the next 16 bytes B by F(S) XOR B, where
F(S) is a 16-byte value with the same CRC contribution as S followed by 16
zero bytes. F is built from vmull.p8: for each window w of WINDOWS, the
eight bytes S[w .. w + 7] (zero outside S; vext of S and a zero register)
are multiplied lane by lane, carry-less, by eight constant bytes, and lane
j's 16-bit product is XORed into bytes 2j and 2j + 1 of F.

State byte i thus meets the constant K[w][i - w] of every window that
covers it, and its product lands at lane i - w. By linearity, byte i's
condition is one over GF(2): its products, for each of its 8 bits alone,
must have the CRC of that bit followed by 16 zero bytes; 256 equations in
the 8 bits of each constant byte that multiplies it. The windows are
chosen so that every byte's system has a solution (with four lanes at an
even spacing it has none for some bytes). Constant bytes in lanes that
meet no byte of S are 0.

usage: crc32_fold.py           prints the constants as the assembler's .byte lines
"""

import random
import sys
import zlib

WINDOWS = (-7, -4, -3, 0, 1, 4, 5, 8, 9, 11, 12)
POLY = 0xEDB88320


def crc_update(r, data):
    """The reflected CRC register after data, bit by bit, from r."""
    for b in data:
        r ^= b
        for _ in range(8):
            r = (r >> 1) ^ (POLY if r & 1 else 0)
    return r


def clmul8(a, b):
    p = 0
    for v in range(8):
        if b >> v & 1:
            p ^= a << v
    return p


def lane_product(j, a, k):
    """16 bytes, zero but for the product a * k in lane j."""
    out = bytearray(16)
    p = clmul8(a, k)
    out[2 * j] = p & 0xFF
    out[2 * j + 1] = p >> 8
    return out


def solve_byte(i):
    """{window: constant byte} for state byte i, or None without a solution."""
    unknowns = [(w, v) for w in WINDOWS if 0 <= i - w <= 7 for v in range(8)]
    pivots = {}  # lowest unknown of a reduced row -> (row mask, right-hand side)
    for t in range(8):
        bit = bytearray(32)
        bit[i] = 1 << t
        want = crc_update(0, bit)
        columns = [crc_update(0, lane_product(i - w, 1 << t, 1 << v)) for w, v in unknowns]
        for e in range(32):
            row = sum(1 << n for n, c in enumerate(columns) if c >> e & 1)
            rhs = want >> e & 1
            while row:
                low = (row & -row).bit_length() - 1
                if low not in pivots:
                    pivots[low] = (row, rhs)
                    break
                prow, prhs = pivots[low]
                row ^= prow
                rhs ^= prhs
            else:
                if rhs:
                    return None
    # Back-substitution, free unknowns 0.
    x = 0
    for low in sorted(pivots, reverse=True):
        row, rhs = pivots[low]
        rest = row & ~(1 << low)
        if (bin(rest & x).count("1") & 1) ^ rhs:
            x |= 1 << low
    out = {}
    for n, (w, v) in enumerate(unknowns):
        if x >> n & 1:
            out[w] = out.get(w, 0) | 1 << v
    return out


def constants():
    """{window: 8 constant bytes}."""
    k = {w: bytearray(8) for w in WINDOWS}
    for i in range(16):
        solved = solve_byte(i)
        if solved is None:
            raise ValueError("no constants for state byte %d with these windows" % i)
        for w, c in solved.items():
            k[w][i - w] = c
    return k


def fold(k, s):
    out = bytearray(16)
    for w in WINDOWS:
        for j in range(8):
            if 0 <= w + j < 16:
                p = lane_product(j, s[w + j], k[w][j])
                out[2 * j] ^= p[2 * j]
                out[2 * j + 1] ^= p[2 * j + 1]
    return out


def crc32_folded(k, data):
    """CRC-32 as the device computes a range of 64 bytes or more: the
    fold over the whole 16-byte blocks, then the word step over the last
    state and the tail, from 0."""
    s = bytearray(data[:16])
    for n in range(4):
        s[n] ^= 0xFF
    at = 16
    while at + 16 <= len(data):
        s = bytearray(a ^ b for a, b in zip(fold(k, s), data[at:at + 16]))
        at += 16
    return crc_update(0, bytes(s) + data[at:]) ^ 0xFFFFFFFF


def check(k):
    rng = random.Random(3201)
    for size in list(range(64, 200)) + [1000, 4099]:
        data = rng.randbytes(size)
        if crc32_folded(k, data) != zlib.crc32(data):
            raise ValueError("folded CRC differs at %d bytes" % size)


def main():
    k = constants()
    check(k)
    for w in WINDOWS:
        print('        "    .byte   %s\\n"  // window %d' % (", ".join("0x%02x" % b for b in k[w]), w))


if __name__ == "__main__":
    sys.exit(main())
