#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the power-cut guest. The SD card (/dev/mmcblk0) holds one file
# system, of the type the kernel command line names (qfs=ext4 or ext3, seen
# here as $qfs) and mounted with the options of $qmount; $qstep says what
# this boot does with it, $qlimit gives the descriptor limit of an update
# (0: as it comes):
#
#   prep    installs /pkg/v1 into /mnt/t, makes the empty directory /mnt/f,
#           and times updates (/pkg/v2 x -y) on a scratch copy, as the
#           limit comes and under $qlimit, then removes it. Lists /mnt/t
#           and the scratch tree after each update, syncs, unmounts and
#           powers off.
#   update  runs /pkg/v2 x -y in /mnt/t, then idles: the host ends qemu
#           with SIGKILL, during the run or after it.
#   fresh   runs /pkg/v2 x in the empty /mnt/f, then idles the same way.
#   check   mounts the card after such a cut (which replays its journal),
#           lists /mnt/t and /mnt/f, unmounts and powers off.
#
# Markers on the console: "QUELMAR GO" just before a timed run starts (its
# own output, "quelmar OK." last, follows), "QUELMAR DONE <status>" after
# it, "QUELMAR LIST <dir>" ... "QUELMAR LISTED <dir> <lines>" around a
# listing, "QUELMAR FAIL <why>" for a step that went wrong, and
# "QUELMAR END" when the boot has done its part.

. /card_init.sh
mount -t "$qfs" -o "$qmount" /dev/mmcblk0 /mnt || fail "mount -t $qfs -o $qmount /dev/mmcblk0"

# timed <dir> <descriptor limit or 0> <args...>: the v2 installer in
# <dir>, its output on the console as it comes. A low descriptor limit
# makes its batches of replacements small, so that a run has many of them.
# With qsync=1 (a reference for what one flush after the run gives) the
# output is held back until a sync after the run is done.
timed() {
	dir=$1
	limit=$2
	shift 2
	cd "$dir" || fail "cd $dir"
	echo "QUELMAR GO"
	if [ "$qsync" = 1 ]; then
		(ulimit_run "$limit" "$@") > /tmp/out 2>&1
		status=$?
		sync
		cat /tmp/out
	else
		(ulimit_run "$limit" "$@")
		status=$?
	fi
	echo "QUELMAR DONE $status"
	cd /
}

ulimit_run() {
	[ "$1" = 0 ] || ulimit -n "$1"
	shift
	exec /pkg/v2 "$@"
}

case "$qstep" in
prep)
	mkdir /mnt/t /mnt/f /mnt/s || fail "mkdir"
	(cd /mnt/t && /pkg/v1 x > /tmp/out 2>&1) || fail "v1 install: $(tail -n 1 /tmp/out)"
	(cd /mnt/s && /pkg/v1 x > /tmp/out 2>&1) || fail "v1 install (scratch): $(tail -n 1 /tmp/out)"
	sync
	timed /mnt/s 0 x -y
	list /mnt/t
	list /mnt/s
	timed /mnt/s "$qlimit" x -y
	list /mnt/s
	rm -rf /mnt/s
	sync
	umount /mnt || fail "umount"
	halt
	;;
update)
	timed /mnt/t "$qlimit" x -y
	echo "QUELMAR END"
	exec sleep 1000
	;;
fresh)
	timed /mnt/f 0 x
	echo "QUELMAR END"
	exec sleep 1000
	;;
check)
	list /mnt/t
	list /mnt/f
	umount /mnt || fail "umount"
	halt
	;;
*)
	fail "no step \"$qstep\""
	;;
esac
