#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The smallest `ulimit -v` under which installers run on the device's
kernel (Linux 3.4.112 under qemu-system-arm, Debian's armhf C library), set
beside the RAM figure quelmar-pack prints for them.

usage: pack_ram_test.py [--check] <armhf quelmar> <kernels directory> <work directory>

Packs a few trees (a tiny one, folders of 1 and 4 MiB, 3000 small files, an
x86 program under BCJ2) with the binary as stub, boots the guest once and,
for each installer, halves the interval of `ulimit -v` (KiB) until it finds
the smallest under which `t` and `x` (into a tmpfs) end with "quelmar OK.".
Prints per installer the packer's figure, the figure with the mappings of
the program and its C library (what `ulimit -v` counts), both smallest
limits and the margin. With --check, exit status 1 when a limit is above
the figure with mappings (CTest test armhf_linux34_ram runs it so).
"""

import argparse
import os
import random
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import quelmar_guest_test as guest  # noqa: E402
import quelmar_pack as qp  # noqa: E402

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mkdir -p /tmp && mount -t tmpfs tmpfs /tmp
smallest() {
	lo=256
	hi=262144
	while [ $lo -lt $hi ]; do
		mid=$(((lo + hi) / 2))
		rm -rf /tmp/out && mkdir /tmp/out
		if (ulimit -v $mid && cd /tmp/out && "$@" > /tmp/log 2>&1) && [ "$(tail -n 1 /tmp/log)" = "quelmar OK." ]; then
			hi=$mid
		else
			lo=$((mid + 1))
		fi
	done
	echo $lo
}
for p in /pkg/*; do
	echo "QUELMAR RAM $(basename $p) $(smallest $p t) $(smallest $p x)"
done
echo "QUELMAR END"
poweroff -f
exec sleep 60
"""
RESULT = re.compile(r"QUELMAR RAM (\S+) (\d+) (\d+)$")


def trees(work):
    rng = random.Random(7)
    out = {}

    def tree(name, files):
        root = os.path.join(work, "tree-" + name)
        subprocess.run(["rm", "-rf", root], check=True)
        for rel, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "wb") as f:
                f.write(data)
        out[name] = root

    words = [bytes(rng.choice(b"abcdefghij") for _ in range(rng.randrange(2, 9))) for _ in range(500)]
    text = b" ".join(rng.choice(words) for _ in range(900000))
    tree("tiny", {"etc/motd": b"hello\n"})
    tree("random-1m", {"data/blob": rng.randbytes(1 << 20)})
    tree("text-4m", {"share/doc/text": text[:4 << 20]})
    tree("files-3000", {"d%02d/f%04d" % (i % 30, i): rng.randbytes(rng.randrange(1, 400))
                        for i in range(3000)})
    with open("/bin/ls", "rb") as f:
        tree("x86-bcj2", {"bin/prog": f.read()})
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("kernels")
    parser.add_argument("work")
    parser.add_argument("--check", action="store_true", help="fail when a limit is above the figure")
    args = parser.parse_args()
    binary, work = os.path.abspath(args.binary), os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    with open(binary, "rb") as f:
        stub = f.read()
    files = [("init", 0o100755, INIT.encode()),
             ("bin/busybox", 0o100755, guest.read(guest.busybox(work))),
             ("lib/ld-linux-armhf.so.3", 0o100755,
              guest.read(os.path.join(guest.SYSROOT, "ld-linux-armhf.so.3"))),
             ("lib/libc.so.6", 0o100755, guest.read(os.path.join(guest.SYSROOT, "libc.so.6")))]
    needs = {}
    for name, root in trees(work).items():
        packed = qp.pack(root, stub, level=6, filter_mode="bcj2" if name == "x86-bcj2" else "auto")
        needs[name] = qp.device_needs(packed, stub)
        files.append(("pkg/" + name, 0o100755, packed.data))
    initrd = os.path.join(work, "initramfs.cpio")
    guest.write_initramfs(initrd, files)
    kernel = os.path.join(os.path.abspath(args.kernels), "zImage-3.4.112-vexpress")
    proc = subprocess.run(guest.QEMU + ["-kernel", kernel, "-initrd", initrd, "-append", guest.BOOT_ARGS],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                          timeout=1800)
    found = {m.group(1): (int(m.group(2)), int(m.group(3)))
             for m in map(RESULT.search, proc.stdout.splitlines()) if m}
    print("| installer | figure | with mappings (ulimit -v) | smallest ulimit -v, t | x | margin |")
    print("|---|---|---|---|---|---|")
    failed = len(found) != len(needs)
    for name, need in needs.items():
        t, x = found.get(name, (None, None))
        if t is None:
            print("| %s | no result |" % name)
            continue
        limit = qp.ulimit_kib(need)
        margin = limit - max(t, x)
        failed |= margin < 0
        print("| %s | %d KiB | %d KiB | %d KiB | %d KiB | %d KiB |" % (
            name, -(-need.ram // 1024), limit, t, x, margin))
    return 1 if failed and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
