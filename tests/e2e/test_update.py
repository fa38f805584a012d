# SPDX-License-Identifier: MIT
"""tools/quelmar-update on this machine, under dash (the device's busybox sh
runs it in tests/linux34/update_test.py): releases installed beside each
other and switched by one link, rollback, the count kept, the release's
check and post-install steps, refusals that leave everything as it was, and
what a cut-off run leaves being cleaned up by the next one."""

import os
import subprocess
import sys
import unittest

from e2e_support import BINARY, ROOT, RUNNER, TempDirCase

PACKER = os.path.join(ROOT, "tools", "quelmar-pack")
UPDATE = os.path.join(ROOT, "tools", "quelmar-update")
SHELL = "dash"


class UpdateCase(TempDirCase):
    def setUp(self):
        super().setUp()
        self.link = self.path("app")
        self.releases = self.link + ".releases"
        self.log = self.path("steps.log")

    def installer(self, name, files, check=None, post=None):
        """An installer of a tree of {path: text}, with update.d steps given
        as shell bodies. Under qemu-arm a script that runs it there."""
        tree = self.path("tree-" + name)
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, rel)), exist_ok=True)
            with open(os.path.join(tree, rel), "w") as f:
                f.write(text)
        for step, body in (("check", check), ("post-install", post)):
            if body is not None:
                os.makedirs(os.path.join(tree, "update.d"), exist_ok=True)
                path = os.path.join(tree, "update.d", step)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\necho \"%s $QUELMAR_RELEASE $QUELMAR_PREVIOUS\" >> %s\n%s\n"
                            % (step, self.log, body))
                os.chmod(path, 0o755)
        out = self.path("installer-" + name)
        subprocess.run([sys.executable, PACKER, "-q", "--level", "1", "--any-machine", "--stub", BINARY, "-o", out, tree],
                       check=True)
        if not RUNNER:
            return out
        wrapper = out + ".sh"
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (" ".join(RUNNER), out))
        os.chmod(wrapper, 0o755)
        return wrapper

    def update(self, *args, keep=None, check=None):
        options = ["-l", self.link]
        if keep:
            options += ["-k", str(keep)]
        if check:
            options += ["-c", check]
        return subprocess.run([SHELL, UPDATE] + options + list(args), capture_output=True, text=True,
                              cwd=self.tmp)

    def ok(self, *args, **kw):
        proc = self.update(*args, **kw)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return proc

    def current(self):
        return os.path.relpath(os.readlink(self.link), self.releases)

    def kept(self):
        return sorted(os.listdir(self.releases))

    def read(self, rel):
        with open(os.path.join(self.link, rel)) as f:
            return f.read()

    def steps(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()


class Switching(UpdateCase):
    def test_install_update_and_rollback_switch_the_whole_tree(self):
        v1 = self.installer("v1", {"etc/motd": "one\n", "etc/dropped": "only in v1\n"})
        v2 = self.installer("v2", {"etc/motd": "two\n", "etc/added": "only in v2\n"})
        self.ok("install", v1, "v1")
        self.assertEqual((self.current(), self.read("etc/motd")), ("v1", "one\n"))
        self.ok("install", v2, "v2")
        self.assertEqual((self.current(), self.read("etc/motd")), ("v2", "two\n"))
        self.assertFalse(os.path.exists(os.path.join(self.link, "etc/dropped")))
        self.assertEqual(os.readlink(os.path.join(self.releases, ".previous")), "v1")
        self.assertIn("current: v2", self.ok("status").stdout)
        self.ok("rollback")
        self.assertEqual((self.current(), self.read("etc/motd")), ("v1", "one\n"))
        self.ok("rollback")
        self.assertEqual(self.current(), "v2")
        self.ok("switch", "v1")
        self.assertEqual(self.current(), "v1")
        self.assertEqual(self.kept(), [".previous", "v1", "v2"])

    def test_older_releases_beyond_the_count_are_removed(self):
        installers = [self.installer("v%d" % i, {"version": "%d\n" % i}) for i in range(1, 5)]
        for keep, names in ((2, ["v3", "v4"]), (3, ["v2", "v3", "v4"])):
            with self.subTest(keep=keep):
                for i, installer in enumerate(installers, 1):
                    self.ok("install", installer, "v%d" % i, keep=keep)
                    os.utime(os.path.join(self.releases, "v%d" % i), (1000 * i, 1000 * i))
                self.assertEqual(self.kept(), [".previous"] + names)
                self.assertEqual((self.current(), self.read("version")), ("v4", "4\n"))
                self.ok("rollback")
                self.assertEqual(self.current(), "v3")
                for name in names:
                    subprocess.run(["rm", "-rf", os.path.join(self.releases, name)], check=True)
                os.unlink(self.link)

    def test_a_kept_release_of_the_same_name_is_made_again(self):
        # as a run cut off between naming the release and switching leaves it
        v1 = self.installer("v1", {"a": "1\n"})
        v2 = self.installer("v2", {"a": "2\n"})
        self.ok("install", v1, "v1")
        os.makedirs(os.path.join(self.releases, "v2", "stale"))
        self.ok("install", v2, "v2")
        self.assertEqual((self.current(), self.read("a")), ("v2", "2\n"))
        self.assertEqual(os.listdir(self.link), ["a"])

    def test_rollback_after_a_switch_cut_between_its_renames(self):
        # .previous already names the current release: the other kept one is taken
        self.ok("install", self.installer("v1", {"a": "1\n"}), "v1")
        self.ok("install", self.installer("v2", {"a": "2\n"}), "v2")
        os.utime(os.path.join(self.releases, "v1"), (1000, 1000))
        os.unlink(os.path.join(self.releases, ".previous"))
        os.symlink("v2", os.path.join(self.releases, ".previous"))
        self.ok("rollback")
        self.assertEqual(self.read("a"), "1\n")

    def test_the_default_name_is_the_installers_file_name(self):
        v1 = self.installer("v1", {"a": "a\n"})
        self.ok("install", v1)
        self.assertEqual(self.current(), os.path.basename(v1))


class ReleaseSteps(UpdateCase):
    def test_a_failing_post_install_step_switches_back(self):
        v1 = self.installer("v1", {"a": "1\n"}, post="exit 0")
        v2 = self.installer("v2", {"a": "2\n"}, post="exit 3")
        self.ok("install", v1, "v1")
        proc = self.update("install", v2, "v2")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("post-install step of v2 failed (status 3)", proc.stdout)
        self.assertEqual((self.current(), self.read("a")), ("v1", "1\n"))
        self.assertEqual(self.kept(), ["v1"])
        # v1's step runs again after the switch back, as the one before it
        self.assertEqual(self.steps(), ["post-install v1 ", "post-install v2 v1",
                                        "post-install v1 "])

    def test_a_failing_check_leaves_everything_as_it_was(self):
        v1 = self.installer("v1", {"a": "1\n"})
        cases = [("release check", self.installer("bad1", {"a": "x\n"}, check="exit 1"), None,
                  "the release's check failed"),
                 ("check command", self.installer("bad2", {"a": "x\n"}), "test -f missing",
                  "the check \"test -f missing\" failed")]
        self.ok("install", v1, "v1")
        for label, installer, check, message in cases:
            with self.subTest(label):
                proc = self.update("install", installer, "bad", check=check)
                self.assertEqual(proc.returncode, 1)
                self.assertIn(message, proc.stderr)
                self.assertEqual((self.current(), self.kept()), ("v1", ["v1"]))

    def test_the_check_runs_in_the_new_release_before_the_switch(self):
        v1 = self.installer("v1", {"a": "1\n"})
        v2 = self.installer("v2", {"a": "2\n"}, check="test \"$(cat a)\" = 2 && test \"$(cat %s/a)\" = 1"
                            % self.link)
        self.ok("install", v1, "v1")
        self.ok("install", v2, "v2")
        self.assertEqual(self.steps(), ["check v2 v1"])


class Refusals(UpdateCase):
    def test_refused_runs_change_nothing(self):
        v1 = self.installer("v1", {"a": "1\n"})
        damaged = self.path("damaged")
        with open(v1 if not RUNNER else v1[:-3], "rb") as f:
            data = f.read()
        with open(damaged, "wb") as f:
            f.write(data[:-40])
        os.chmod(damaged, 0o755)
        if RUNNER:
            with open(damaged + ".sh", "w") as f:
                f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (" ".join(RUNNER), damaged))
            os.chmod(damaged + ".sh", 0o755)
            damaged += ".sh"
        self.ok("install", v1, "v1")
        cases = [(("install", v1, "v1"), "v1 is the current release already"),
                 (("install", damaged, "v2"), "the installer failed"),
                 (("install", v1, ".hidden"), "can not name a release"),
                 (("install", self.path("none"), "v2"), "no installer"),
                 (("switch", "v9"), "no release v9"),
                 (("rollback",), "no previous release")]
        for args, message in cases:
            with self.subTest(args=args):
                proc = self.update(*args)
                self.assertEqual(proc.returncode, 1, proc.stdout)
                self.assertIn(message, proc.stderr)
                self.assertEqual((self.current(), self.kept()), ("v1", ["v1"]))

    def test_a_directory_in_place_of_the_link_is_left_alone(self):
        os.makedirs(os.path.join(self.link, "etc"))
        proc = self.update("install", self.installer("v1", {"a": "1\n"}), "v1")
        self.assertEqual(proc.returncode, 1)
        self.assertIn("is not a symbolic link", proc.stderr)
        self.assertEqual(os.listdir(self.link), ["etc"])
        self.assertFalse(os.path.exists(self.releases))

    def test_what_a_cut_off_run_leaves_is_removed_by_the_next(self):
        v1 = self.installer("v1", {"a": "1\n"})
        v2 = self.installer("v2", {"a": "2\n"})
        self.ok("install", v1, "v1")
        os.makedirs(os.path.join(self.releases, ".new.v2", "half"))
        os.makedirs(os.path.join(self.releases, ".gone.v0", "rest"))
        os.symlink("elsewhere", os.path.join(self.tmp, ".app.new"))
        self.ok("install", v2, "v2")
        self.assertEqual(self.kept(), [".previous", "v1", "v2"])
        self.assertFalse(os.path.lexists(os.path.join(self.tmp, ".app.new")))
        self.assertEqual(self.read("a"), "2\n")


if __name__ == "__main__":
    unittest.main()
