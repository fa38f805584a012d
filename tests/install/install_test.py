# SPDX-License-Identifier: MIT
"""make install into a scratch DESTDIR: the host quelmar, the armhf stub,
quelmar-pack and the documentation land below PREFIX, and the installed
quelmar-pack, run from elsewhere, packs with the installed stub an installer
that extracts under qemu-arm. Also the device tree's own install (the stub
alone).

usage: install_test.py SOURCE_DIR BUILD_DIR

make install builds in BUILD_DIR/release and BUILD_DIR/armhf, directories
of this test's own: the checkout's build/ is left to the tests that read it
meanwhile."""

import filecmp
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], os.path.abspath(sys.argv[2])
ARMHF_BUILD = os.path.join(BUILD, "armhf")
PREFIX = "/opt/quelmar"
QEMU = ["qemu-arm", "-L", "/usr/arm-linux-gnueabihf"]


def clean_env():
    """The environment without what a make running this test hands down
    (its job server is not ours) and without a path to the checkout's tools."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHONPATH", "DESTDIR", "PREFIX",
                        "INSTALL_BUILD")}
    return env


def make_install(dest):
    return subprocess.run(["make", "-C", SOURCE, "install", "DESTDIR=" + dest, "PREFIX=" + PREFIX,
                           "INSTALL_BUILD=" + BUILD], capture_output=True, env=clean_env(), timeout=900)


class Install(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quelmar-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_make_install_gives_a_packer_that_uses_the_installed_stub(self):
        dest = os.path.join(self.tmp, "dest")
        checkout_armhf = os.path.join(SOURCE, "build", "armhf", "quelmar")
        before = os.stat(checkout_armhf).st_mtime_ns if os.path.exists(checkout_armhf) else None
        proc = make_install(dest)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        # the checkout's own device build was not touched
        after = os.stat(checkout_armhf).st_mtime_ns if os.path.exists(checkout_armhf) else None
        self.assertEqual(after, before)
        root = dest + PREFIX
        installed = sorted(os.path.relpath(os.path.join(d, f), root)
                           for d, _, files in os.walk(root) for f in files)
        self.assertEqual(installed, ["bin/quelmar", "bin/quelmar-pack", "lib/quelmar/armhf/quelmar",
                                     "lib/quelmar/make7z.py", "lib/quelmar/quelmar_pack.py",
                                     "share/doc/quelmar/LICENSE", "share/doc/quelmar/README.md",
                                     "share/doc/quelmar/docs/writing.md"])
        stub = os.path.join(root, "lib/quelmar/armhf/quelmar")
        self.assertTrue(filecmp.cmp(stub, os.path.join(ARMHF_BUILD, "quelmar"), shallow=False))
        for program in ("bin/quelmar", "bin/quelmar-pack", "lib/quelmar/armhf/quelmar"):
            self.assertTrue(os.access(os.path.join(root, program), os.X_OK), program)

        # Run from a directory of its own, without the checkout on any path.
        packer = os.path.join(root, "bin/quelmar-pack")
        with open(os.path.join(SOURCE, "tools/quelmar_pack.py")) as f:
            version = re.search(r'^VERSION = "([^"]+)"$', f.read(), re.M).group(1)
        proc = subprocess.run([packer, "--version"], capture_output=True, text=True, cwd=self.tmp,
                              env=clean_env())
        self.assertEqual((proc.returncode, proc.stdout),
                         (0, "quelmar-pack %s\ndefault stub: %s\n" % (version, stub)))

        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "etc"))
        with open(os.path.join(tree, "etc", "app.conf"), "w") as f:
            f.write("level = 3\n")
        os.symlink("etc/app.conf", os.path.join(tree, "conf"))
        installer = os.path.join(self.tmp, "installer")
        proc = subprocess.run([packer, "--level", "1", "-o", installer, tree], capture_output=True,
                              cwd=self.tmp, env=clean_env())
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"device RAM: about", proc.stdout)
        with open(installer, "rb") as f, open(stub, "rb") as g:
            stub_bytes = g.read()
            self.assertEqual(f.read(len(stub_bytes)), stub_bytes)

        target = os.path.join(self.tmp, "target")
        os.mkdir(target)
        proc = subprocess.run(QEMU + [installer, "-o" + target], capture_output=True, cwd=self.tmp)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        with open(os.path.join(target, "etc", "app.conf")) as f:
            self.assertEqual(f.read(), "level = 3\n")
        self.assertEqual(os.readlink(os.path.join(target, "conf")), "etc/app.conf")
        # The installed host program reads the installer as well.
        proc = subprocess.run([os.path.join(root, "bin/quelmar"), "t", installer], capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertTrue(proc.stdout.endswith(b"\nquelmar OK.\n"), proc.stdout)

    def test_the_device_tree_installs_its_stub_alone(self):
        if not os.path.exists(os.path.join(ARMHF_BUILD, "quelmar")):
            self.assertEqual(make_install(os.path.join(self.tmp, "first")).returncode, 0)
        dest = os.path.join(self.tmp, "dest")
        env = dict(clean_env(), DESTDIR=dest)
        proc = subprocess.run(["cmake", "--install", ARMHF_BUILD, "--prefix", PREFIX],
                              capture_output=True, env=env)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        found = [os.path.join(d, f) for d, _, files in os.walk(dest) for f in files]
        self.assertEqual(found, [dest + PREFIX + "/lib/quelmar/armhf/quelmar"])


class CrossCompiler(unittest.TestCase):
    def test_another_cross_compiler_builds_the_same_device_program(self):
        # Debian's compilers under another prefix, as a vendor toolchain is named
        tmp = tempfile.mkdtemp(prefix="quelmar-cross-")
        self.addCleanup(shutil.rmtree, tmp, True)
        bin_dir = os.path.join(tmp, "bin")
        os.mkdir(bin_dir)
        debian = os.path.dirname(shutil.which("arm-linux-gnueabihf-gcc"))
        for tool in os.listdir(debian):
            if tool.startswith("arm-linux-gnueabihf-"):
                os.symlink(os.path.join(debian, tool),
                           os.path.join(bin_dir, "vendor-arm-" + tool[len("arm-linux-gnueabihf-"):]))
        build = os.path.join(BUILD, "cross")
        shutil.rmtree(build, ignore_errors=True)
        proc = subprocess.run(["cmake", "--preset", "armhf", "-S", SOURCE, "-B", build,
                               "-DQUELMAR_CROSS_PREFIX=" + os.path.join(bin_dir, "vendor-arm-"),
                               "-DQUELMAR_CROSS_ROOT=/usr/arm-linux-gnueabihf"],
                              capture_output=True, text=True, cwd=SOURCE, env=clean_env())
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        found = glob.glob(os.path.join(build, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))
        with open(found[0]) as f:
            self.assertIn('set(CMAKE_CXX_COMPILER "%s/vendor-arm-g++")' % bin_dir, f.read().splitlines())
        proc = subprocess.run(["cmake", "--build", build, "--target", "quelmar", "-j", "4"],
                              capture_output=True, text=True, env=clean_env())
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        # the test's own device build, brought up to date with the sources
        # (one left by an earlier run may be older)
        self.assertEqual(make_install(os.path.join(tmp, "dest")).returncode, 0)
        self.assertTrue(filecmp.cmp(os.path.join(build, "quelmar"), os.path.join(ARMHF_BUILD, "quelmar"),
                                    shallow=False))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
