#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-only
# Builds tarvi_knob.ko out of tree against the newest Debian kernel headers
# of this machine (package linux-headers-amd64), with warnings as errors,
# and checks what the module declares and what it leaves to the platform.
#
# usage: real_build.sh <drivers/knob directory> <scratch directory>
#
# The scratch directory receives a copy of the sources and all build
# products; the source tree stays clean.
set -eu

src=$1
work=$2

kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1)
if [ -z "$kdir" ] || [ ! -f "$kdir/Makefile" ]; then
    echo "no /usr/src/linux-headers-*-amd64: install linux-headers-amd64" >&2
    exit 1
fi
for tool in make modinfo nm; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
cp "$src/tarvi_knob.c" "$src/script.h" "$src/Kbuild" "$src/Makefile" "$work/"

# script_get_item exists only in the platform kernel: modpost may report it
# undefined (as a warning, not an error), and nothing else.
echo "building against $kdir"
if ! make -C "$work" KDIR="$kdir" KCFLAGS=-Werror KBUILD_MODPOST_WARN=1 \
        >"$work/build.log" 2>&1; then
    cat "$work/build.log"
    echo "FAIL: the module does not build against $kdir" >&2
    exit 1
fi
cat "$work/build.log"

ko=$work/tarvi_knob.ko
platform_warning='modpost: "script_get_item" \[.*tarvi_knob\.ko\] undefined!$'
others=$(grep -i 'warning' "$work/build.log" | grep -v "$platform_warning" || true)
if [ -n "$others" ]; then
    echo "FAIL: warnings other than the platform symbol:" >&2
    echo "$others" >&2
    exit 1
fi

parmtype=$(modinfo -F parmtype "$ko")
if [ "$parmtype" != "debug_mask:int" ]; then
    echo "FAIL: parameters are '$parmtype', expected debug_mask:int" >&2
    exit 1
fi

license=$(modinfo -F license "$ko")
if [ "$license" != "GPL" ]; then
    echo "FAIL: license is '$license', expected GPL" >&2
    exit 1
fi

if ! nm "$ko" | grep -Eq '^ +U script_get_item$'; then
    echo "FAIL: script_get_item is not left undefined for the platform" >&2
    exit 1
fi

echo "modinfo parm: $(modinfo -F parm "$ko")"
echo "PASS: $ko"
