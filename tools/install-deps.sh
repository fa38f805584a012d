#!/bin/sh
# Installs the Debian packages that building and testing need. As root it
# installs what is missing with apt-get; otherwise it names the missing
# packages and stops.
set -eu

PACKAGES="cmake make g++ g++-arm-linux-gnueabihf qemu-user libgtest-dev python3 util-linux binutils linux-headers-amd64 kmod"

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
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $missing
