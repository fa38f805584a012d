#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the failing-card guest: Linux 3.4.112 with ext4 on the SD card
# (/dev/mmcblk0, mounted at /mnt with the defaults) and the wfail module,
# which completes chosen writes to the card with EIO. The kernel command
# line says what this boot does ($qstep) and with what:
#
#   prep    installs /pkg/v1 into /mnt/t, makes the empty directory /mnt/f,
#           syncs, unmounts and powers off.
#   run     loads wfail with the parameters of $qwfail (comma-separated
#           name=value, "r" with its values joined by ":"), arms it, runs
#           the v2 installer ($qrun: "update" is x -y in /mnt/t, "fresh"
#           x in /mnt/f) under the descriptor limit $qlimit (0: as it
#           comes), reads wfail's count of failed writes and disarms it,
#           then syncs and unmounts (a clean shutdown) and powers off.
#   time    the same run without wfail, after a sync: the host times it
#           from its marks (the card may be throttled).
#   check   mounts the card again (replaying its journal), lists /mnt/t
#           and /mnt/f, unmounts and powers off.
#   probe   loads wfail and runs /pkg/wfail_probe for case $qcase in a new
#           directory, the journal's sectors $qjournal.
#
# Console marks: "QUELMAR GO" just before the run (its own output follows),
# "QUELMAR DONE <status> <failed writes> <writes seen>" after it, "QUELMAR LIST <dir>" ...
# "QUELMAR LISTED <dir> <lines>" around a listing, "QUELMAR FAIL <why>",
# and "QUELMAR END" when the boot has done its part.

. /card_init.sh
mount -t ext4 /dev/mmcblk0 /mnt || fail "mount /dev/mmcblk0"
echo "QUELMAR MOUNT $(grep mmcblk0 /proc/mounts)"

P=/sys/module/wfail/parameters

load_wfail() {
	insmod /pkg/wfail.ko || fail "insmod wfail"
	for setting in $(echo "$qwfail" | tr , ' '); do
		echo "${setting#*=}" | tr : , > "$P/${setting%%=*}" || fail "wfail $setting"
	done
}

ulimit_run() {
	[ "$1" = 0 ] || ulimit -n "$1"
	shift
	exec /pkg/v2 "$@"
}

# run_v2 <armed: 1 or 0>: the installer as $qrun says, between the marks
run_v2() {
	case "$qrun" in
	update) dir=/mnt/t; set -- x -y ;;
	fresh) dir=/mnt/f; set -- x ;;
	*) fail "no run \"$qrun\"" ;;
	esac
	cd "$dir" || fail "cd $dir"
	[ "$armed" = 1 ] && echo 1 > "$P/armed"
	echo "QUELMAR GO"
	(ulimit_run "$qlimit" "$@")
	status=$?
	failed=-
	seen=-
	if [ "$armed" = 1 ]; then
		echo 0 > "$P/armed"
		failed=$(cat "$P/failed")
		seen=$(cat "$P/seen")
	fi
	echo "QUELMAR DONE $status $failed $seen"
	cd /
}

case "$qstep" in
prep)
	mkdir /mnt/t /mnt/f || fail "mkdir"
	(cd /mnt/t && /pkg/v1 x > /tmp/out 2>&1) || fail "v1 install: $(tail -n 1 /tmp/out)"
	sync
	umount /mnt || fail "umount"
	halt
	;;
run)
	load_wfail
	armed=1
	run_v2
	sync
	umount /mnt || echo "QUELMAR UMOUNT FAILED"
	halt
	;;
time)
	sync
	armed=0
	run_v2
	umount /mnt || fail "umount"
	halt
	;;
check)
	list /mnt/t
	list /mnt/f
	umount /mnt || fail "umount"
	halt
	;;
probe)
	qwfail=""
	load_wfail
	mkdir /mnt/p || fail "mkdir /mnt/p"
	/pkg/wfail_probe "$qcase" /mnt/p "$(echo "$qjournal" | tr : ,)"
	echo "QUELMAR PROBE DONE $?"
	dmesg | grep -E 'wfail|EXT4-fs|JBD2|I/O error|Aborting' | tail -n 12 | sed 's/^/QUELMAR KLOG /'
	umount /mnt || echo "QUELMAR UMOUNT FAILED"
	halt
	;;
*)
	fail "no step \"$qstep\""
	;;
esac
