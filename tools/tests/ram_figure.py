# SPDX-License-Identifier: MIT
"""quelmar-pack's RAM figure against a run: the fault-injection build of the
extractor (tests/faults, QUELMAR_FAULT_BINARY) refuses every allocation that
would take the memory held at once over a limit, and halving the interval
finds the smallest limit under which `t` and `x` of the packed archive
pass: the most the run holds at once, its folder buffer, decoder tables,
header and names. The figure's memory part (folder, LZMA state, header)
must cover it, with no more than a little to spare. The fault build is
64-bit, so its tables are, if anything, larger than the device's.

CTest test pack_ram_figure; by hand:
    QUELMAR_FAULT_BINARY=build/host/tests/faults/quelmar_faults python3 tools/tests/ram_figure.py
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import quelmar_pack as qp  # noqa: E402

FAULT_BINARY = os.environ.get("QUELMAR_FAULT_BINARY")
if FAULT_BINARY:
    FAULT_BINARY = os.path.abspath(FAULT_BINARY)
# What the figure may hold beyond the run: the header tables are estimated
# per entry.
SPARE = 0.02
SPARE_BYTES = 8192


def smallest_limit(archive, command, scratch):
    """The smallest limit on the memory held at once under which the run
    ends with "quelmar OK."."""
    def passes(limit):
        out = tempfile.mkdtemp(dir=scratch)
        env = dict(os.environ, QUELMAR_FAULT_CALL="alloc", QUELMAR_FAULT_MODE="limit",
                   QUELMAR_FAULT_AT=str(limit), ASAN_OPTIONS="detect_leaks=0")
        proc = subprocess.run([FAULT_BINARY, command, archive], cwd=out, env=env, capture_output=True)
        shutil.rmtree(out)
        return proc.returncode == 0 and proc.stdout.endswith(b"\nquelmar OK.\n")

    low, high = 0, 64 << 20
    if not passes(high):
        raise AssertionError("%s %s fails with no limit to speak of" % (command, archive))
    while low < high:
        middle = (low + high) // 2
        if passes(middle):
            high = middle
        else:
            low = middle + 1
    return low


def tree_files(kind, rng):
    if kind == "text":
        words = [bytes(rng.choice(b"etaoinshr") for _ in range(rng.randrange(2, 8))) for _ in range(300)]
        return {"doc/%02d.txt" % i: b" ".join(rng.choice(words) for _ in range(20000)) for i in range(8)}
    if kind == "random":
        return {"data/blob": rng.randbytes(700000), "data/small": rng.randbytes(3000)}
    if kind == "files":
        return {"d%02d/f%04d" % (i % 20, i): rng.randbytes(rng.randrange(0, 300)) for i in range(2000)}
    with open("/bin/ls", "rb") as f:  # x86-64 code, for BCJ2
        return {"bin/prog": f.read()}


@unittest.skipUnless(FAULT_BINARY, "QUELMAR_FAULT_BINARY names no fault-injection build")
class RamFigure(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quelmar-ram-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    # tree, filter mode
    CASES = [("text", "auto"), ("random", "auto"), ("files", "auto"), ("x86", "bcj2"), ("x86", "x86")]

    def test_the_figure_covers_what_a_run_holds(self):
        rng = random.Random(11)
        for kind, filter_mode in self.CASES:
            with self.subTest(tree=kind, filter=filter_mode):
                root = os.path.join(self.tmp, "tree-%s-%s" % (kind, filter_mode))
                for rel, data in tree_files(kind, rng).items():
                    os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
                    with open(os.path.join(root, rel), "wb") as f:
                        f.write(data)
                packed = qp.pack(root, level=1, filter_mode=filter_mode)
                archive = root + ".7z"
                with open(archive, "wb") as f:
                    f.write(packed.data)
                needs = qp.device_needs(packed, None)
                figure = needs.folder_ram + needs.decoder_ram + needs.header_ram
                held = max(smallest_limit(archive, command, self.tmp) for command in ("t", "x"))
                self.assertGreaterEqual(figure, held, "the figure is short of the run")
                self.assertLessEqual(figure, held * (1 + SPARE) + SPARE_BYTES,
                                     "the figure is well above the run (held %d)" % held)


if __name__ == "__main__":
    unittest.main()
