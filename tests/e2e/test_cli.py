# SPDX-License-Identifier: MIT
"""Command line, help, argument errors, opening failures and whole-run
output, byte for byte, with nothing on the error stream."""

import os
import resource
import subprocess
import tempfile
import unittest

from e2e_support import BANNER, BINARY, TempDirCase, command, run
import make7z  # after e2e_support, which puts tools/ on the path

USAGE_TAIL = (b" [<command>] [<switch>...] [<archive.7z>]\n\nCommands:\n"
              b"  l or v: List contents of archive.\n"
              b"  t: Test integrity of archive.\n"
              b"  x: eXtract files with full pathname (default).\n"
              b"Switches:\n"
              b"  -e<archive.7z>: archive to extract (default is self, argv[0]).\n"
              b"  -o<directory>: output directory (default is current).\n"
              b"  -y: assume Overwrite files.\n")


def usage(argv0):
    return b"\nUsage: " + argv0.encode() + USAGE_TAIL


def processing(path):
    return b"\nProcessing archive: " + path.encode() + b"\n\n"


def error(message):
    return b"\nERROR: " + message + b"\n"


class HelpAndArgumentErrors(TempDirCase):
    def check(self, args, status, stdout, **kw):
        rc, out, err = run(args, cwd=self.tmp, **kw)
        self.assertEqual(out, stdout, args)
        self.assertEqual(err, b"", args)
        self.assertEqual(rc, status, args)

    def test_help_as_first_argument_whatever_follows(self):
        for args in (["-h"], ["--help"], ["-h", "q", "-z"], ["--help", "x", "a.7z", "b.7z"]):
            self.check(args, 0, BANNER + usage(BINARY))

    def test_argument_errors_print_message_and_usage(self):
        cases = [
            (["x", "a.7z", "-y"], b"too many arguments"),
            (["x", "-ea.7z", "b.7z"], b"archive specified multiple times"),
            (["x", "-q"], b"incorrect switch"),
            (["q"], b"unknown command"),
            ([""], b"unknown command"),
            (["x", "-h"], b"incorrect switch"),
            (["l", "--help"], b"incorrect switch"),
        ]
        for args, message in cases:
            self.check(args, 1, BANNER + error(message) + usage(BINARY))

    def test_archive_that_cannot_be_opened(self):
        for args, path in ((["l", "missing.7z"], "missing.7z"), (["x", "-e"], "")):
            self.check(args, 1, BANNER + processing(path) + error(b"can not open input archive"))

    def test_no_argument_reads_own_file_and_shows_usage(self):
        msg = error(b"input file is not a .7z archive")
        self.check([], 1, BANNER + processing(BINARY) + msg + usage(BINARY))
        self.check(["t"], 1, BANNER + processing(BINARY) + msg + usage(BINARY))

    def test_naming_a_file_without_archive_shows_no_usage(self):
        self.write_bytes("plain.txt", b"no archive in here\n" * 10)
        msg = error(b"input file is not a .7z archive")
        self.check(["l", "plain.txt"], 1, BANNER + processing("plain.txt") + msg)
        # The program's own path named with -e is not "no archive named".
        self.check(["l", "-e" + BINARY], 1, BANNER + processing(BINARY) + msg)
        self.write_bytes("short", b"7z")
        self.check(["t", "short"], 1, BANNER + processing("short") + msg)

    def test_lone_dash_takes_the_next_argument_as_path(self):
        self.write_bytes("-odd.7z", make7z.make_archive([]))
        self.check(["t", "-", "-odd.7z"], 0, BANNER + processing("-odd.7z") + b"\nquelmar OK.\n")


class WholeRuns(TempDirCase):
    def test_empty_archive(self):
        for data in (make7z.assemble(b"", next_size=0, next_crc=0), make7z.make_archive([])):
            self.write_bytes("e.7z", data)
            for cmd in ("l", "t", "x"):
                rc, out, err = run([cmd, "e.7z"], cwd=self.tmp)
                self.assertEqual((rc, out, err), (0, BANNER + processing("e.7z") + b"\nquelmar OK.\n", b""))

    def test_extract_directory_and_file(self):
        entries = [make7z.Entry.directory("d"), make7z.Entry.file("d/f", b"hello\n")]
        self.write_bytes("a.7z", make7z.make_archive(entries))
        os.mkdir(self.path("out"))
        rc, out, err = run(["x", "../a.7z"], cwd=self.path("out"))
        expected = (BANNER + processing("../a.7z") + b"Extracting d/\nExtracting d/f\n" + b"\nquelmar OK.\n")
        self.assertEqual((rc, out, err), (0, expected, b""))
        with open(self.path("out", "d", "f"), "rb") as f:
            self.assertEqual(f.read(), b"hello\n")

    def test_codes_without_message_are_numbered(self):
        # A next header whose CRC does not match is a malformed header (16).
        data = make7z.make_archive([make7z.Entry.file("f", b"x")], overrides={"signature.next_crc": 1})
        self.write_bytes("bad.7z", data)
        rc, out, err = run(["l", "bad.7z"], cwd=self.tmp)
        self.assertEqual((rc, out, err), (1, BANNER + processing("bad.7z") + b"\nERROR #16\n", b""))

    def test_crc_error_under_t_stops_at_that_file(self):
        entries = [make7z.Entry.file("a", b"good"), make7z.Entry.file("b", b"bad!"), make7z.Entry.file("c", b"c")]
        data = make7z.make_archive(entries, folders="per_file", overrides={"substream[1].crc": 0x12345678})
        self.write_bytes("c.7z", data)
        rc, out, err = run(["t", "c.7z"], cwd=self.tmp)
        expected = BANNER + processing("c.7z") + b"Testing    a\nTesting    b" + error(b"CRC error")
        self.assertEqual((rc, out, err), (1, expected, b""))

    def test_graphs_outside_the_accepted_shapes_are_unsupported(self):
        def three_copies(data):
            # Three chained copy coders: no accepted graph has three coders.
            coders = [make7z.Coder(make7z.METHOD_COPY) for _ in range(3)]
            return make7z.FolderCoding(coders, [(1, 0), (2, 1)], [0], [len(data)] * 3, [data])

        def filter_first(data):
            coders = [make7z.Coder(make7z.METHOD_BCJ_X86), make7z.Coder(make7z.METHOD_COPY)]
            return make7z.FolderCoding(coders, [(1, 0)], [0], [len(data)] * 2, [data])

        for method in (three_copies, filter_first):
            data = make7z.make_archive([make7z.Entry.file("f", b"payload")], method=method)
            self.write_bytes("g.7z", data)
            for cmd in ("t", "x"):
                rc, out, err = run([cmd, "g.7z"], cwd=self.tmp)
                line = b"Testing    f" if cmd == "t" else b"Extracting f"
                expected = (BANNER + processing("g.7z") + line + error(b"decoder doesn't support this archive"))
                self.assertEqual((rc, out, err), (1, expected, b""), (method.__name__, cmd))
            self.assertFalse(os.path.exists(self.path("f")))

    def test_unsafe_names_are_listed_and_tested_but_not_extracted(self):
        entries = [make7z.Entry.file("ok", b"1"), make7z.Entry.file("../evil", b"2")]
        self.write_bytes("u.7z", make7z.make_archive(entries))
        os.mkdir(self.path("out"))
        rc, out, _ = run(["t", "../u.7z"], cwd=self.path("out"))
        self.assertEqual(rc, 0)
        self.assertIn(b"Testing    ../evil\n", out)
        rc, out, _ = run(["x", "../u.7z"], cwd=self.path("out"))
        self.assertEqual(rc, 1)
        # Refused before anything is made: "ok" is not made either.
        self.assertTrue(out.endswith(b"\n\nExtracting ../evil" + error(b"unsafe filename")), out)
        self.assertFalse(os.path.exists(self.path("evil")))
        self.assertEqual(os.listdir(self.path("out")), [])


class PackedHeaders(TempDirCase):
    ENTRIES = [make7z.Entry.directory("d"), make7z.Entry.file("d/a", b"alpha" * 100),
               make7z.Entry.empty_file("d/e"), make7z.Entry.file("b", b"beta\n")]

    def outputs(self, data):
        """Output of l, t and x over the archive, each run in a fresh
        directory; self.last is the one x extracted into."""
        base = tempfile.mkdtemp(dir=self.tmp)
        with open(os.path.join(base, "a.7z"), "wb") as f:
            f.write(data)
        results = []
        for cmd in ("l", "t", "x"):
            self.last = os.path.join(base, "out-" + cmd)
            os.mkdir(self.last)
            results.append(run([cmd, "../a.7z"], cwd=self.last))
        return results

    def test_packed_headers_read_like_plain_ones(self):
        for folders in ("solid", "per_file"):
            plain = self.outputs(make7z.make_archive(self.ENTRIES, folders=folders))
            self.assertEqual([r[0] for r in plain], [0, 0, 0])
            for depth in (1, 2, 3):
                packed = self.outputs(make7z.make_archive(self.ENTRIES, folders=folders, packed_header=depth))
                self.assertEqual(packed, plain, (folders, depth))
                with open(os.path.join(self.last, "d", "a"), "rb") as f:
                    self.assertEqual(f.read(), b"alpha" * 100)

    def test_damaged_packed_header(self):
        cases = [
            ({"encoded[0].folder[0].crc": 0x1234}, b"\nERROR: CRC error\n"),
            ({"encoded[0].folder[0].coder[0].id": 0x030101}, b"\nERROR: decoder doesn't support this archive\n"),
            ({"encoded[0].folders.count": 2}, b"\nERROR #16\n"),
            ({"encoded[0].folder[0].unpack_size[0]": 0}, b"\nERROR: can not allocate memory\n"),
        ]
        for overrides, message in cases:
            data = make7z.make_archive(self.ENTRIES, packed_header=1, overrides=overrides)
            self.write_bytes("bad.7z", data)
            rc, out, err = run(["l", "bad.7z"], cwd=self.tmp)
            self.assertEqual((rc, out, err), (1, BANNER + processing("bad.7z") + message, b""), overrides)


class SelfExtracting(TempDirCase):
    def test_archive_appended_to_the_program(self):
        entries = [make7z.Entry.directory("pkg", mtime=make7z.unix_to_ticks(0)),
                   make7z.Entry.file("pkg/run.sh", b"#!/bin/sh\necho hi\n", mtime=make7z.unix_to_ticks(86400))]
        installer = self.path("installer")
        with open(BINARY, "rb") as f:
            program = f.read()
        # The packed header also checks that its offsets count from the archive, not the file.
        self.write_bytes("installer", program + make7z.make_archive(entries, packed_header=1))
        os.chmod(installer, 0o755)
        rc, out, err = run(["l"], cwd=self.tmp, program=installer)
        expected = (BANNER + processing(installer) +
                    b"1970-01-01 00:00:00 .          0  pkg/\n"
                    b"1970-01-02 00:00:00 .         18  pkg/run.sh\n"
                    b"\nquelmar OK.\n")
        self.assertEqual((rc, out, err), (0, expected, b""))
        os.mkdir(self.path("out"))
        rc, out, err = run([], cwd=self.path("out"), program=installer)
        self.assertEqual(rc, 0, out)
        with open(self.path("out", "pkg", "run.sh"), "rb") as f:
            self.assertEqual(f.read(), b"#!/bin/sh\necho hi\n")

    def make_installer(self, directory, entries):
        os.makedirs(directory, exist_ok=True)
        installer = os.path.join(directory, "installer")
        with open(BINARY, "rb") as f:
            program = f.read()
        with open(installer, "wb") as f:
            f.write(program + make7z.make_archive(entries))
        os.chmod(installer, 0o755)
        return installer

    def test_started_through_path_reads_its_own_file(self):
        # A shell that finds the installer through PATH passes the bare name;
        # a file of that name where it runs must not be read in its place.
        installer = self.make_installer(self.path("bin"), [make7z.Entry.file("payload", b"own\n")])
        os.mkdir(self.path("out"))
        with open(self.path("out", "installer"), "wb") as f:
            f.write(make7z.make_archive([make7z.Entry.file("planted", b"planted\n")]))
        rc, out, err = run([], cwd=self.path("out"), program=installer, argv0="installer")
        expected = BANNER + processing("installer") + b"Extracting payload\n\nquelmar OK.\n"
        self.assertEqual((rc, out, err), (0, expected, b""))
        self.assertFalse(os.path.exists(self.path("out", "planted")))
        with open(self.path("out", "payload"), "rb") as f:
            self.assertEqual(f.read(), b"own\n")
        # Elsewhere the bare name opens nothing at all.
        rc, out, err = run(["l"], cwd=self.tmp, program=installer, argv0="installer")
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.endswith(b"  payload\n\nquelmar OK.\n"), out)

    def test_empty_program_name_reads_its_own_file(self):
        # Started with argc 0, the program gets an empty argv[0] from this
        # machine's kernel (the device's passes none); either way the own
        # file is read and the processing line names nothing.
        installer = self.make_installer(self.path("bin"), [make7z.Entry.directory("d")])
        rc, out, err = run(["l"], cwd=self.tmp, program=installer, argv0="")
        self.assertEqual((rc, err), (0, b""), out)
        self.assertTrue(out.startswith(BANNER + processing("")), out)
        self.assertTrue(out.endswith(b"  d/\n\nquelmar OK.\n"), out)


class OutputDirectory(TempDirCase):
    """-o<directory>: the run enters the directory once the archive is open,
    so a relative archive path still counts from where it was started."""

    ENTRIES = [make7z.Entry.directory("d"), make7z.Entry.file("d/f", b"new\n")]

    def listing(self):
        found = []
        for dirpath, dirnames, filenames in os.walk(self.tmp):
            found += [os.path.relpath(os.path.join(dirpath, n), self.tmp) for n in dirnames + filenames]
        return sorted(found)

    def test_extracts_into_the_directory(self):
        self.write_bytes("a.7z", make7z.make_archive(self.ENTRIES))
        os.makedirs(self.path("opt", "app"))
        # Relative and absolute directories; -y before -o in one switch, as with e.
        for args in (["x", "-oopt/app", "a.7z"], ["-yo" + self.path("opt", "app"), "a.7z"],
                     ["x", "-y", "-o" + self.path("opt", "app"), "-ea.7z"]):
            rc, out, err = run(args, cwd=self.tmp)
            self.assertEqual((rc, err), (0, b""), (args, out))
            self.assertEqual(out, BANNER + processing("a.7z") + b"Extracting d/\nExtracting d/f\n\nquelmar OK.\n")
            with open(self.path("opt", "app", "d", "f"), "rb") as f:
                self.assertEqual(f.read(), b"new\n")
            self.assertFalse(os.path.exists(self.path("d")))
        # Without -y the file extracted before stays.
        rc, out, _ = run(["x", "-oopt/app", "a.7z"], cwd=self.tmp)
        self.assertEqual(rc, 1)
        self.assertTrue(out.endswith(error(b"already exists, specify -y to overwrite")), out)

    def test_installer_extracts_into_the_directory(self):
        installer = self.path("installer")
        with open(BINARY, "rb") as f:
            self.write_bytes("installer", f.read() + make7z.make_archive(self.ENTRIES))
        os.chmod(installer, 0o755)
        os.mkdir(self.path("target"))
        rc, out, err = run(["-o" + self.path("target")], cwd=self.tmp, program=installer)
        self.assertEqual((rc, err), (0, b""), out)
        self.assertEqual(self.listing(), ["installer", "target", "target/d", "target/d/f"])

    def test_a_directory_that_cannot_be_entered_creates_nothing(self):
        self.write_bytes("a.7z", make7z.make_archive(self.ENTRIES))
        self.write_bytes("plain", b"not a directory\n")
        before = self.listing()
        for where in ("missing", "plain", "", "plain/d"):
            rc, out, err = run(["x", "-o" + where, "a.7z"], cwd=self.tmp)
            self.assertEqual((rc, out, err), (1, BANNER + processing("a.7z") + error(b"can not open output dir"), b""),
                             where)
            self.assertEqual(self.listing(), before, where)
        # The archive is opened first: a missing one is that error, whatever the directory.
        rc, out, _ = run(["x", "-omissing", "none.7z"], cwd=self.tmp)
        self.assertEqual((rc, out), (1, BANNER + processing("none.7z") + error(b"can not open input archive")))


class Signals(TempDirCase):
    """A reader of standard output that has gone, or a file-size limit,
    makes writes fail; neither may end the run without its message."""

    ENTRIES = [make7z.Entry.directory("tree")] + [
        make7z.Entry.file("tree/f%02d" % i, b"data %d\n" % i) for i in range(40)]

    def run_with(self, args, cwd, stdout, preexec_fn=None):
        proc = subprocess.run(command(BINARY, args), cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=subprocess.PIPE, preexec_fn=preexec_fn, timeout=600)
        return proc.returncode, proc.stdout, proc.stderr

    def test_reader_gone_before_the_first_line(self):
        self.write_bytes("a.7z", make7z.make_archive(self.ENTRIES))
        os.mkdir(self.path("out"))
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            rc, _, err = self.run_with(["x", "../a.7z"], self.path("out"), write_end)
        finally:
            os.close(write_end)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(sorted(os.listdir(self.path("out", "tree"))), ["f%02d" % i for i in range(40)])
        with open(self.path("out", "tree", "f39"), "rb") as f:
            self.assertEqual(f.read(), b"data 39\n")

    def test_file_size_limit_is_a_write_failure(self):
        self.write_bytes("a.7z", make7z.make_archive(self.ENTRIES))
        os.mkdir(self.path("out"))

        def no_file_bytes():
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, resource.RLIM_INFINITY))

        # Standard output is a pipe, which the limit does not cover.
        rc, out, err = self.run_with(["x", "../a.7z"], self.path("out"), subprocess.PIPE, no_file_bytes)
        expected = (BANNER + processing("../a.7z") + b"Extracting tree/\nExtracting tree/f00" +
                    error(b"can not write output file"))
        self.assertEqual((rc, out, err), (1, expected, b""))


class ControlCharactersInNames(TempDirCase):
    # Carriage return, line feed, an escape sequence, DEL, and the C1
    # controls CSI (as the one-character escape sequence CSI 31 m), NEL,
    # U+0080 and U+009F, one "?" each.
    RAW = "a\rquelmar OK.\n\x1b[2Jb\x7f\u009b31m\u0085\u0080\u009f"
    SHOWN = b"a?quelmar OK.??[2Jb??31m???"

    def test_names_print_control_characters_as_question_marks(self):
        entries = [make7z.Entry.directory("d\x01"), make7z.Entry.file("d\x01/" + self.RAW, b"x"),
                   make7z.Entry.file("plain \u00e9\u00a0", b"y")]
        self.write_bytes("n.7z", make7z.make_archive(entries))
        os.mkdir(self.path("out"))
        lines = {"l": [b"  d?/", b"  d?/" + self.SHOWN, b"  plain \xc3\xa9\xc2\xa0"],
                 "t": [b"Testing    d?/", b"Testing    d?/" + self.SHOWN, b"Testing    plain \xc3\xa9\xc2\xa0"],
                 "x": [b"Extracting d?/", b"Extracting d?/" + self.SHOWN, b"Extracting plain \xc3\xa9\xc2\xa0"]}
        for cmd, expected in lines.items():
            rc, out, err = run([cmd, "../n.7z"], cwd=self.path("out"))
            self.assertEqual((rc, err), (0, b""), (cmd, out))
            body = out[len(BANNER + processing("../n.7z")):-len(b"\nquelmar OK.\n")]
            if cmd == "l":
                body = b"\n".join(line[19 + 3 + 10:] for line in body.split(b"\n"))
            self.assertEqual(body, b"\n".join(expected) + b"\n", cmd)
        # The names on disk are the archive's own.
        self.assertEqual(sorted(os.listdir(self.path("out"))), ["d\x01", "plain \u00e9\u00a0"])
        with open(self.path("out", "d\x01", self.RAW), "rb") as f:
            self.assertEqual(f.read(), b"x")


if __name__ == "__main__":
    unittest.main()
