#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of the fuzz targets into fuzz/seeds/<target>/:
the sample archives for fuzz_run, raw LZMA and LZMA2 streams from Python's
lzma module, BCJ2 stream sets from the fixture writer's encoder, and x86 and
ARM code for the converters. Run it again after changing the samples; the
output is deterministic."""

import lzma
import os
import shutil
import struct

import samples
import make7z

HERE = os.path.dirname(os.path.abspath(__file__))


def lzma_seed(data, lc=3, lp=0, pb=2, cuts=(), flags=1):
    stream = lzma.compress(data, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": lc, "lp": lp, "pb": pb}])
    return _decoder_seed((pb * 5 + lp) * 9 + lc, len(data), flags, cuts, stream)


def lzma2_seed(data, cuts=(), flags=1, preset=6):
    stream = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": preset}])
    return _decoder_seed(16, len(data), flags, cuts, stream)  # prop 16: 1 MiB dictionary


def _decoder_seed(prop, size, flags, cuts, stream):
    header = struct.pack("<BHBB", prop, size - 1, flags, len(cuts))
    return header + b"".join(struct.pack("<H", c) for c in cuts) + stream


def bcj2_seed(data):
    main, call, jump, rc = make7z.bcj2_encode(data)
    return struct.pack("<HBBB", len(data), len(call), len(jump), len(rc)) + main + call + jump + rc


def branch_seed(arm, data, origin=0, split=0):
    return struct.pack("<BIB", arm, origin, split) + data


def seeds():
    text = samples.TEXT
    code = samples.x86_code(400)
    arm = samples.arm_code(200)
    return {
        "fuzz_run": {s.name: s.data for s in samples.samples()},
        "fuzz_lzma": {
            "text": lzma_seed(text, cuts=(1, 5, 30)),
            "code_lc0_lp2_pb2": lzma_seed(code, lc=0, lp=2, pb=2, cuts=(7,)),
            "zeros_limit": lzma_seed(bytes(3000), flags=2 | (20 << 2)),
            "text_no_finish": lzma_seed(text * 4, flags=0, cuts=(2, 3, 4)),
        },
        "fuzz_lzma2": {
            "text": lzma2_seed(text, cuts=(1, 6, 40)),
            "code": lzma2_seed(code, cuts=(9,)),
            "stored_chunk": lzma2_seed(bytes(range(256)) * 2, preset=0),
            "zeros_limit": lzma2_seed(bytes(3000), flags=3 | (33 << 2)),
        },
        "fuzz_bcj2": {
            "code": bcj2_seed(code),
            "text": bcj2_seed(text),
        },
        "fuzz_branch": {
            "x86": branch_seed(0, code, split=77),
            "x86_origin": branch_seed(0, code[:100], origin=0xFFFFFF00),
            "arm": branch_seed(1, arm, split=50),
            "arm_origin": branch_seed(1, arm[:64], origin=0x1000),
        },
    }


def main():
    for target, files in seeds().items():
        directory = os.path.join(HERE, "seeds", target)
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        for name, data in files.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
