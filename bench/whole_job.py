#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The whole job: what `t` and the installer cost beyond decoding, on the
device's processor (ARM instructions counted with ../shared/tools/armcount)
and on the host.

Parts (--part, comma-separated; default all):

  installer  the armhf installer that tools/quelmar-pack makes of
             /usr/arm-linux-gnueabihf/lib and /usr/arm-linux-gnueabihf/include,
             run in an empty directory, against armhf `xz -t` of a `-9e`
             .tar.xz of the same tree (goal: at most 0.92 times)
  crc        CRC-32 on armhf, instructions per byte: `t` of a stored one-file
             archive (16 MiB of random bytes) with the file's CRC, less the
             same archive without it (goal: at most 13)
  many       `t` of 70,000 small files in one LZMA2 folder (file and folder
             CRCs) against `l` of the same archive (goal: at most 3 times)
  list       `l` of 20,000 files with dates and sizes (0 to 2^40 bytes of
             zeros in one LZMA2 folder, plain header), and `l` of the same
             files without dates, against the binary --old-armhf names
             (goal: at most the count of the program before the size work,
             commit d8a0014)
  corpora    whole `t` (every CRC checked) of bsdtar's LZMA2 archives of the
             text and code corpora of bench/lzma_decode.py against armhf
             `xz -t` of the same data (report)
  host       the release build's `t` of the same bsdtar archives against
             `xz -t` and `xz -t --ignore-check`: median CPU and wall times,
             alternating on one CPU, and peak RSS (goal: at most 0.95 times
             `xz -t` in CPU time)

Counts are whole runs, start-up included, as the device would execute them.

    make build
    bench/whole_job.py [--part installer,crc,many,corpora,host] [--armroot /tmp/armroot]
                       [--armhf build/armhf/quelmar] [--binary build/release/quelmar]
                       [--workdir /tmp/quelmar-whole-bench] [--rounds 7]

Inputs are made once and kept in --workdir (the tree copy, its archive and
tar.xz take about two minutes; the corpora five).  Needs bsdtar, xz, tar,
qemu-user, GNU time, the armcount tool and an armhf xz unpacked into
--armroot (armcount's README shows how).
"""

import argparse
import lzma
import os
import random
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)
import make7z  # noqa: E402
import lzma_decode  # noqa: E402  (its corpora)

PACKER = os.path.join(ROOT, "tools", "quelmar-pack")
ARMCOUNT = os.path.join(os.path.dirname(ROOT), "shared", "tools", "armcount", "armcount.sh")
TREE_SOURCES = ("/usr/arm-linux-gnueabihf/lib", "/usr/arm-linux-gnueabihf/include")
MIB = 1 << 20
CRC_BYTES = 16 * MIB
MANY_FILES = 70000
MANY_PER_DIR = 1000
CORPUS_MIB = 48
PRESET = 6
PARTS = ("installer", "crc", "many", "list", "corpora", "host")
LIST_FILES = 20000


def armcount(argv, cwd=None, libpath=None):
    env = dict(os.environ, ARMCOUNT_QUIET="1")
    if libpath:
        env["ARMCOUNT_LIBPATH"] = libpath
    out = subprocess.run([ARMCOUNT] + argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                         check=True).stdout
    return int(out.split()[-1])


def made(path, make):
    """path, made by make(path) unless it is there from an earlier run."""
    if not os.path.exists(path):
        make(path + ".part")
        os.replace(path + ".part", path)
    return path


def write_bytes(data):
    def make(path):
        with open(path, "wb") as f:
            f.write(data() if callable(data) else data)
    return make


class Xz:
    def __init__(self, armroot):
        self.binary = os.path.join(armroot, "usr", "bin", "xz")
        self.libpath = ":".join(os.path.join(armroot, d, "arm-linux-gnueabihf") for d in ("lib", "usr/lib"))
        if not os.path.exists(self.binary):
            raise SystemExit("no armhf xz in %s (see armcount's README)" % armroot)

    def count(self, *args):
        return armcount([self.binary] + list(args), libpath=self.libpath)


def part_installer(args, xz):
    tree = os.path.join(args.workdir, "tree")
    stamp = os.path.join(args.workdir, "tree.done")
    if not os.path.exists(stamp):
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        for source in TREE_SOURCES:
            shutil.copytree(source, os.path.join(tree, os.path.basename(source)), symlinks=True)
        open(stamp, "w").close()
    archive = made(os.path.join(args.workdir, "tree.7z"), lambda p: subprocess.run(
        [sys.executable, PACKER, "-q", "--archive", "-o", p, tree], check=True))

    def tar_xz(path):
        with open(path, "wb") as out:
            tar = subprocess.Popen(["tar", "--sort=name", "-cf", "-", "-C", tree, "."], stdout=subprocess.PIPE)
            subprocess.run(["xz", "-9e", "-T1", "-c"], stdin=tar.stdout, stdout=out, check=True)
            tar.stdout.close()
            if tar.wait():
                raise SystemExit("tar failed")
    txz = made(os.path.join(args.workdir, "tree.tar.xz"), tar_xz)

    # The installer is the stub with the archive behind it.
    installer = os.path.join(args.workdir, "installer")
    with open(args.armhf, "rb") as f, open(archive, "rb") as g, open(installer, "wb") as out:
        out.write(f.read() + g.read())
    os.chmod(installer, 0o755)
    out_dir = os.path.join(args.workdir, "installer-out")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.mkdir(out_dir)
    count = armcount([installer], cwd=out_dir)
    shutil.rmtree(out_dir)
    reference = xz.count("-t", txz)
    print("installer (%d bytes) in an empty directory: %d ARM instructions; armhf xz -t of the"
          " -9e tar.xz (%d bytes): %d; ratio %.3f [goal <= 0.92]"
          % (os.path.getsize(installer), count, os.path.getsize(txz), reference, count / reference))


def part_crc(args, xz):
    data = random.Random(1).randbytes(CRC_BYTES)
    entries = [make7z.Entry.file("random", data)]
    paths = {}
    for name, crcs in (("crc", True), ("nocrc", False)):
        paths[name] = made(os.path.join(args.workdir, "stored-%s.7z" % name),
                           write_bytes(lambda crcs=crcs: make7z.make_archive(entries, file_crcs=crcs)))
    with_crc = armcount([args.armhf, "t", paths["crc"]])
    without = armcount([args.armhf, "t", paths["nocrc"]])
    print("CRC-32 on armhf: %d - %d instructions over %d bytes: %.2f per byte [goal <= 13]"
          % (with_crc, without, CRC_BYTES, (with_crc - without) / CRC_BYTES))


def many_entries():
    rng = random.Random(70000)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"kernel", b"module", b"value", b"quelmar", b"7z",
             b"folder", b"stream", b"byte", b"\n"]
    entries = []
    for i in range(MANY_FILES):
        if i % MANY_PER_DIR == 0:
            entries.append(make7z.Entry.directory("dir%02d" % (i // MANY_PER_DIR)))
        body = b"%d " % i + b" ".join(rng.choice(words) for _ in range(rng.randrange(1, 8))) + b"\n"
        entries.append(make7z.Entry.file("dir%02d/file%05d.txt" % (i // MANY_PER_DIR, i), body))
    return entries


def part_many(args, xz):
    path = made(os.path.join(args.workdir, "many.7z"), write_bytes(lambda: make7z.make_archive(
        many_entries(), method=make7z.Lzma2(preset=PRESET), folder_crcs=True, packed_header=1,
        header_method=make7z.Lzma2(preset=PRESET))))
    listed = armcount([args.armhf, "l", path])
    tested = armcount([args.armhf, "t", path])
    print("%d small files in one LZMA2 folder (%d bytes): t %d ARM instructions, l %d; ratio %.2f"
          " [goal <= 3]" % (MANY_FILES, os.path.getsize(path), tested, listed, tested / listed))


def list_archive(dated):
    """20,000 one-byte files in one folder whose header declares sizes of 0
    bytes to 1 TiB (nothing is decoded for a listing), with times from 1601
    to 2100 when dated, in 20 directories; plain header."""
    rng = random.Random(20000)
    entries, sizes = [], []
    for i in range(LIST_FILES):
        if i % 1000 == 0:
            entries.append(make7z.Entry.directory("d%02d" % (i // 1000)))
        sizes.append(int(10 ** rng.uniform(0, 4.5)) if i % 100 else rng.randrange(1 << 32, 1 << 40))
        mtime = rng.randrange(0, 157000000000000000) if dated else None
        entries.append(make7z.Entry.file("d%02d/f%05d" % (i // 1000, i), b"x", mtime=mtime))
    overrides = {"substream[%d].size" % s: size for s, size in enumerate(sizes[:-1])}
    overrides["folder[0].unpack_size[0]"] = sum(sizes)
    return make7z.make_archive(entries, overrides=overrides)


def part_list(args, xz):
    counts = {}
    for dated in (True, False):
        path = made(os.path.join(args.workdir, "list-%s.7z" % ("dated" if dated else "undated")),
                    write_bytes(lambda dated=dated: list_archive(dated)))
        for label, binary in (("new", args.armhf), ("old", args.old_armhf)):
            if binary:
                counts[(dated, label)] = armcount([binary, "l", path])
    for dated in (True, False):
        line = "l of %d files %s dates: %d ARM instructions" % (LIST_FILES, "with" if dated else "without",
                                                                 counts[(dated, "new")])
        if (dated, "old") in counts:
            line += "; --old-armhf: %d (ratio %.3f) [goal <= 1]" % (
                counts[(dated, "old")], counts[(dated, "new")] / counts[(dated, "old")])
        print(line)
    line = "dates, per file: %.0f instructions" % ((counts[(True, "new")] - counts[(False, "new")]) / LIST_FILES)
    if (True, "old") in counts:
        line += "; --old-armhf %.0f" % ((counts[(True, "old")] - counts[(False, "old")]) / LIST_FILES)
    print(line)


def corpus_archives(args):
    """{name: (bsdtar 7z, xz)} of each corpus, made once."""
    out = {}
    for name, _, root, wanted in lzma_decode.CORPORA:
        directory = os.path.join(args.workdir, "corpus-" + name)
        data_path = os.path.join(directory, name)
        if not os.path.exists(data_path):
            os.makedirs(directory, exist_ok=True)
            made(data_path, write_bytes(lambda: lzma_decode.gather(root, wanted, CORPUS_MIB * MIB)))
        archive = made(os.path.join(args.workdir, name + ".bsdtar.7z"), lambda p: subprocess.run(
            ["bsdtar", "-cf", p, "--format", "7zip", "--options",
             "compression=lzma2,compression-level=%d" % PRESET, "-C", directory, name], check=True))

        def xz_file(p):
            with open(data_path, "rb") as f:
                data = f.read()
            filters = [{"id": lzma.FILTER_LZMA2, "preset": PRESET}]
            with open(p, "wb") as f:
                f.write(lzma.compress(data, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32, filters=filters))
        out[name] = (archive, made(os.path.join(args.workdir, name + ".xz"), xz_file))
    return out


def part_corpora(args, xz):
    for name, (archive, xz_path) in corpus_archives(args).items():
        ours = armcount([args.armhf, "t", archive])
        theirs = xz.count("-t", xz_path)
        print("%s corpus, %d MiB: armhf t of bsdtar's archive %d ARM instructions (%.2f per byte);"
              " xz -t %d (%.2f); ratio %.3f" % (name, CORPUS_MIB, ours, ours / (CORPUS_MIB * MIB), theirs,
                                               theirs / (CORPUS_MIB * MIB), ours / theirs))


def timed(argv):
    """(wall seconds, user + system seconds) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def peak_rss_kib(argv):
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=True)
    return int(proc.stderr.split()[-1])


def part_host(args, xz):
    cpu = max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    for name, (archive, xz_path) in corpus_archives(args).items():
        runs = [("t", [args.binary, "t", archive]), ("xz -t", ["xz", "-t", xz_path]),
                ("xz -t --ignore-check", ["xz", "-t", "--ignore-check", xz_path])]
        times = {k: [] for k, _ in runs}
        for _ in range(args.rounds):
            for k, argv in runs:
                times[k].append(timed(argv))
        for i, what in ((1, "CPU"), (0, "wall")):
            m = {k: statistics.median(t[i] for t in v) for k, v in times.items()}
            print("host, %s corpus (CPU %d, %d rounds), %s time: t %.3f s, xz -t %.3f s (ratio %.3f%s),"
                  " xz -t --ignore-check %.3f s (ratio %.3f)"
                  % (name, cpu, args.rounds, what, m["t"], m["xz -t"], m["t"] / m["xz -t"],
                     " [goal <= 0.95]" if i else "", m["xz -t --ignore-check"], m["t"] / m["xz -t --ignore-check"]))
        print("  peak RSS of t %d KiB" % peak_rss_kib([args.binary, "t", archive]))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--part", default=",".join(PARTS))
    ap.add_argument("--armhf", default=os.path.join(ROOT, "build", "armhf", "quelmar"))
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "quelmar"))
    ap.add_argument("--old-armhf", default=None, help="another armhf binary for the list part")
    ap.add_argument("--armroot", default="/tmp/armroot")
    ap.add_argument("--workdir", default="/tmp/quelmar-whole-bench")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    args.armhf = os.path.abspath(args.armhf)
    args.binary = os.path.abspath(args.binary)
    os.makedirs(args.workdir, exist_ok=True)
    parts = args.part.split(",")
    for p in parts:
        if p not in PARTS:
            ap.error("unknown part %s (of %s)" % (p, ", ".join(PARTS)))
    xz = Xz(args.armroot)
    for p in PARTS:
        if p in parts:
            globals()["part_" + p](args, xz)
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
