#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The size gap between quelmar-pack's archive and `tar | xz -9e` of the same
tree, on trees the packer was not tuned on, and the RAM (--max-folder) each
tree needs to close it.

usage: pack_gap.py [--trees DIR,DIR,...] [--max-mib 256] [--jobs N]

For each tree: `tar --sort=name -c | xz -9e` (one stream, a 64 MiB
window), then the packer's archive (quelmar_pack.pack, level 9, as
quelmar-pack makes it) at --max-folder 32 (the default), with files in
name order within each kind (as the packer does) and, for comparison, by
extension then name; then at doubling --max-folder until the archive is no
larger than xz's or --max-mib is passed. Prints a table; the figures are in
bench/README.md.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools"))
import quelmar_pack as qp  # noqa: E402

MIB = 1 << 20
TREES = ["/usr/arm-linux-gnueabihf", "/usr/lib/python3.11", "/usr/share/perl", "/usr/share/cmake-3.25"]


def xz_size(tree):
    tar = subprocess.Popen(["tar", "--sort=name", "-C", tree, "-cf", "-", "."], stdout=subprocess.PIPE)
    xz = subprocess.run(["xz", "-9e", "-T1", "-c"], stdin=tar.stdout, capture_output=True, check=True)
    tar.wait()
    return len(xz.stdout)


def by_extension(items):
    """Within each kind, files by extension, then by name."""
    def key(item):
        base = item.name.rsplit("/", 1)[-1]
        ext = base.rsplit(".", 1)[-1] if "." in base[1:] else ""
        return (ext, item.name.encode("utf-8"))
    return sorted(items, key=key)


def packed_size(tree, max_mib, order, jobs):
    original = qp.plan_folders
    if order == "extension":
        qp.plan_folders = lambda items, max_folder: original(by_extension(items), max_folder)
    try:
        packed = qp.pack(tree, max_folder=max_mib * MIB, jobs=jobs)
    finally:
        qp.plan_folders = original
    return len(packed.data), len(packed.folders), qp.device_needs(packed, None).ram


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trees", default=",".join(TREES))
    parser.add_argument("--max-mib", type=int, default=256)
    parser.add_argument("--jobs", type=int, default=None)
    args = parser.parse_args()
    print("| tree | bytes | tar \\| xz -9e | packer, 32 MiB, name order | by extension | "
          "--max-folder that matches xz (RAM) |")
    print("|---|---|---|---|---|---|")
    for tree in args.trees.split(","):
        started = time.monotonic()
        total = sum(os.lstat(os.path.join(d, f)).st_size for d, _, files in os.walk(tree) for f in files
                    if os.path.isfile(os.path.join(d, f)) and not os.path.islink(os.path.join(d, f)))
        xz = xz_size(tree)
        name_order = packed_size(tree, qp.DEFAULT_MAX_FOLDER_MIB, "name", args.jobs)
        extension = packed_size(tree, qp.DEFAULT_MAX_FOLDER_MIB, "extension", args.jobs)
        match = "-"
        mib = qp.DEFAULT_MAX_FOLDER_MIB
        size = name_order
        while size[0] > xz and mib * 2 <= args.max_mib:
            mib *= 2
            size = packed_size(tree, mib, "name", args.jobs)
        if size[0] <= xz:
            match = "%d (%s)" % (mib, qp.human_size(size[2]))
        elif size[0] > xz:
            match = "none up to %d (%+.2f %%)" % (mib, 100.0 * (size[0] / xz - 1))
        print("| %s | %d | %d | %d (%+.2f %%, %d folders) | %d (%+.2f %%) | %s |" % (
            tree, total, xz, name_order[0], 100.0 * (name_order[0] / xz - 1), name_order[1],
            extension[0], 100.0 * (extension[0] / xz - 1), match), flush=True)
        print("  (%.0f s)" % (time.monotonic() - started), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
