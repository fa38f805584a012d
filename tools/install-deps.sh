#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building and testing need. As root it
# installs what is missing with apt-get; otherwise it names the missing
# packages and stops.
#
# usage: install-deps.sh [demo|all]   (demo: only what the host build needs)
set -eu

DEMO_PACKAGES="cmake make g++ python3"
PACKAGES="$DEMO_PACKAGES g++-arm-linux-gnueabihf qemu-user libgtest-dev util-linux binutils linux-headers-amd64 kmod"
# bsdtar writes the archives of the installer test.
PACKAGES="$PACKAGES libarchive-tools"
# strace shows the host binary's flush before it reports success.
PACKAGES="$PACKAGES strace"
# The knob driver's test boots real kernels.
PACKAGES="$PACKAGES qemu-system-arm qemu-system-x86"
# The power-cut test makes and checks ext4 and ext3 card images.
PACKAGES="$PACKAGES e2fsprogs"
# reuse checks every file's licence (tests/reuse_check.py).
PACKAGES="$PACKAGES reuse"
# clang and its runtimes build the libFuzzer targets (fuzz/).
PACKAGES="$PACKAGES clang libclang-rt-14-dev"
[ "${1:-all}" = demo ] && PACKAGES=$DEMO_PACKAGES

# The guest runs on the device's kernel fetch busybox-static:armhf with
# apt-get download (tests/linux34), which needs the armhf architecture's
# package lists.
need_armhf=""
if [ "${1:-all}" != demo ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    need_armhf=1
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && [ -z "$need_armhf" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    [ -n "$missing" ] && echo "missing Debian packages:$missing" >&2
    [ -n "$missing" ] && echo "install them (as root: apt-get install$missing) and run again" >&2
    [ -n "$need_armhf" ] && echo "dpkg has no armhf architecture: as root, run" \
        "dpkg --add-architecture armhf && apt-get update" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ -n "$need_armhf" ]; then
    echo "adding the armhf dpkg architecture"
    dpkg --add-architecture armhf
fi
apt-get -o DPkg::Lock::Timeout=900 update -qq
[ -z "$missing" ] && exit 0
echo "installing:$missing"
# shellcheck disable=SC2086
apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing
