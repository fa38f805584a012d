# SPDX-License-Identifier: MIT
"""Listing lines: time field, attribute column, size field, name."""

import os
import unittest

from e2e_support import BANNER, TempDirCase, run
import make7z  # after e2e_support, which puts tools/ on the path

OK_END = b"\nquelmar OK.\n"


def processing(path):
    return b"\nProcessing archive: " + path.encode() + b"\n\n"


NO_TIME = b" " * 19


def line(time_field, size, name):
    """One listing line as the program prints it, with its line feed."""
    return time_field + b" . " + b"%10d" % size + b"  " + name + b"\n"


def listing_time(seconds):
    import time
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds)).encode()


class Listing(TempDirCase):
    def list_lines(self, data, status=0):
        self.write_bytes("a.7z", data)
        rc, out, err = run(["l", "a.7z"], cwd=self.tmp)
        self.assertEqual(err, b"")
        self.assertEqual(rc, status, out)
        head = BANNER + processing("a.7z")
        self.assertTrue(out.startswith(head), out)
        return out[len(head):]

    def test_real_directory_tree(self):
        root = self.path("tree")
        os.makedirs(os.path.join(root, "sub", "deeper"))
        with open(os.path.join(root, "sub", "größe.txt"), "wb") as f:
            f.write(b"x" * 1234)
        with open(os.path.join(root, "empty"), "wb"):
            pass
        os.symlink("sub/größe.txt", os.path.join(root, "link"))
        stamp = 1700000000
        for dirpath, dirnames, filenames in os.walk(root):
            for n in dirnames + filenames:
                os.utime(os.path.join(dirpath, n), (stamp, stamp + 0.75), follow_symlinks=False)
        entries = make7z.from_tree(root)
        t = listing_time(stamp)
        out = self.list_lines(make7z.make_archive(entries))
        lines = out[:-len(OK_END)].splitlines(keepends=True)
        self.assertEqual(out[-len(OK_END):], OK_END)
        expected = {
            line(t, 0, b"empty"),
            line(t, len("sub/größe.txt".encode()), b"link"),
            line(t, 0, b"sub/"),
            line(t, 0, b"sub/deeper/"),
            line(t, 1234, "sub/größe.txt".encode()),
        }
        self.assertEqual(set(lines), expected)
        self.assertEqual(len(lines), len(expected))

    def test_undefined_time_and_wide_sizes(self):
        entries = [make7z.Entry.file("dated", b"abc", mtime=make7z.UNIX_EPOCH_TICKS),
                   make7z.Entry.file("undated", b"")]
        out = self.list_lines(make7z.make_archive(entries))
        self.assertEqual(out, line(b"1970-01-01 00:00:00", 3, b"dated") + line(NO_TIME, 0, b"undated") + OK_END)
        big = make7z.make_archive([make7z.Entry.file("big", b"0123456789")],
                                  overrides={"folder[0].unpack_size[0]": 12345678901})
        self.assertEqual(self.list_lines(big), NO_TIME + b" . 12345678901  big\n" + OK_END)

    def test_sizes_around_the_digit_groups(self):
        # Sizes as the header declares them (nothing is decoded for a
        # listing): around 10^9, where the groups of nine digits begin
        # above 2^32, around 2^32 itself, and up to the 20 digits of 2^64 - 1.
        sizes = [0, 9, 10, 999999999, 1000000000, 1000000001, (1 << 32) - 1, 1 << 32, 9999999999,
                 10000000000, 4000000000000000001, 10 ** 18, 10 ** 19 - 1, 10 ** 19, (1 << 64) - 1]
        for size in sizes:
            with self.subTest(size=size):
                data = make7z.make_archive([make7z.Entry.file("f", b"x")],
                                           overrides={"folder[0].unpack_size[0]": size})
                self.assertEqual(self.list_lines(data), NO_TIME + b" . " + b"%10d" % size + b"  f\n" + OK_END)

    def test_largest_time_widens_the_field(self):
        entries = [make7z.Entry.file("f", b"", mtime=0xFFFFFFFFFFFFFFFF)]
        self.assertEqual(self.list_lines(make7z.make_archive(entries)),
                         line(b"60056-05-28 05:36:10", 0, b"f") + OK_END)

    def test_names_from_utf16(self):
        cases = [
            ([0xD83D, 0xDE00, ord("x")], b"\xf0\x9f\x98\x80x"),
            ([ord("a"), ord("\\"), ord("b")], b"a\\b"),
            ([0x20AC], b"\xe2\x82\xac"),
        ]
        for units, utf8 in cases:
            out = self.list_lines(make7z.make_archive([make7z.Entry.file(units, b"")]))
            self.assertEqual(out, line(NO_TIME, 0, utf8) + OK_END)

    def test_bad_utf16_name_stops_before_its_line(self):
        entries = [make7z.Entry.file("good", b""), make7z.Entry.file([ord("a"), 0xDC00], b"")]
        out = self.list_lines(make7z.make_archive(entries), status=1)
        self.assertEqual(out, line(NO_TIME, 0, b"good") + b"\nERROR: bad filename (UTF-16 encoding)\n")

    def test_archive_without_names_lists_empty_names(self):
        data = make7z.make_archive([make7z.Entry.file("gone", b"12")], overrides={"files.names": None})
        self.assertEqual(self.list_lines(data), line(NO_TIME, 2, b"") + OK_END)


if __name__ == "__main__":
    unittest.main()
