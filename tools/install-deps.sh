#!/bin/sh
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
# The knob driver's test boots real kernels.
PACKAGES="$PACKAGES qemu-system-arm qemu-system-x86"
# clang and its runtimes build the libFuzzer targets (fuzz/).
PACKAGES="$PACKAGES clang libclang-rt-14-dev"
[ "${1:-all}" = demo ] && PACKAGES=$DEMO_PACKAGES

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "missing Debian packages:$missing" >&2
    echo "install them (as root: apt-get install$missing) and run again" >&2
    exit 1
fi

echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=900 update -qq
# shellcheck disable=SC2086
apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing
