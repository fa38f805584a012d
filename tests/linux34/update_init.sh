#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the update tool's guest: busybox sh runs /pkg/quelmar-update with
# the installers /pkg/v1, /pkg/v2 (a check and a post-install step that
# pass) and /pkg/v3 (a post-install step that fails) on an ext4 SD card
# mounted on /mnt. $qstep (kernel command line) says what this boot does:
#
#   prep    the steps one by one on /mnt/f: install v1, update to v2,
#           rollback twice, the failing v3; then the cards' starting
#           points: /mnt/app with v1, /mnt/s with v1 and v2 (the update
#           to v2 timed between QUELMAR GO and QUELMAR DONE). Powers off.
#   update  quelmar-update install v2 on /mnt/app, then idles: the host
#           cuts the power during it or after it.
#   flip    rollback on /mnt/s, over and over, until the power is cut.
#   check   after such a cut: where each link leads and what is there,
#           then a run that finishes the job (install v2 on /mnt/app unless
#           it is current; a rollback on /mnt/s) and the same once more.
#
# Markers: "QUELMAR GO" and "QUELMAR DONE <status>" around a timed run,
# "QUELMAR STEP <label> <status>" after each step of prep and check,
# "QUELMAR LINK <link> <target>", "QUELMAR KEPT <dir> <names>",
# "QUELMAR LIST <label>" ... "QUELMAR LISTED <label> <lines>" around a
# listing, "QUELMAR FAIL <why>", "QUELMAR END".

. /card_init.sh
mount -t "$qfs" -o "$qmount" /dev/mmcblk0 /mnt || fail "mount -t $qfs /dev/mmcblk0"

UPDATE="sh /pkg/quelmar-update"

# where <link>: its target and the names in its releases' directory.
where() {
	echo "QUELMAR LINK $1 $(readlink "$1")"
	echo "QUELMAR KEPT $1 $(ls -a "$1.releases" | grep -v '^\.\.\?$' | tr '\n' ' ')$(ls -a "$(dirname "$1")" | grep "^\.$(basename "$1")\." | tr '\n' ' ')"
}

# step <label> <command...>: runs it, its output on the console, and
# reports its status.
step() {
	label=$1
	shift
	"$@"
	echo "QUELMAR STEP $label $?"
}

case "$qstep" in
prep)
	step install-v1 $UPDATE -l /mnt/f install /pkg/v1 v1
	where /mnt/f
	list f-v1 /mnt/f
	step update-v2 $UPDATE -l /mnt/f install /pkg/v2 v2
	where /mnt/f
	list f-v2 /mnt/f
	step rollback-1 $UPDATE -l /mnt/f rollback
	where /mnt/f
	list f-rollback-1 /mnt/f
	step rollback-2 $UPDATE -l /mnt/f rollback
	where /mnt/f
	step update-v3 $UPDATE -l /mnt/f install /pkg/v3 v3
	where /mnt/f
	list f-v3 /mnt/f
	step status $UPDATE -l /mnt/f status
	echo "QUELMAR STEPS $(tr '\n' '|' < /mnt/steps.log)"
	rm -rf /mnt/f /mnt/f.releases /mnt/steps.log
	step app-v1 $UPDATE -l /mnt/app install /pkg/v1 v1
	step s-v1 $UPDATE -l /mnt/s install /pkg/v1 v1
	sync
	echo "QUELMAR GO"
	$UPDATE -l /mnt/s install /pkg/v2 v2
	status=$?
	# the host's timer stops at the line the installer ends with
	echo "quelmar OK."
	echo "QUELMAR DONE $status"
	rm -f /mnt/steps.log
	sync
	umount /mnt || fail "umount"
	halt
	;;
update)
	echo "QUELMAR GO"
	$UPDATE -l /mnt/app install /pkg/v2 v2
	echo "QUELMAR DONE $?"
	exec sleep 1000
	;;
flip)
	echo "QUELMAR GO"
	while :; do
		$UPDATE -l /mnt/s rollback > /dev/null || fail "rollback"
	done
	;;
check)
	for link in /mnt/app /mnt/s; do
		where $link
		list $link $link
	done
	if [ "$(readlink /mnt/app)" = /mnt/app.releases/v2 ]; then
		step finish-app $UPDATE -l /mnt/app status
	else
		step finish-app $UPDATE -l /mnt/app install /pkg/v2 v2
	fi
	step finish-s $UPDATE -l /mnt/s rollback
	for link in /mnt/app /mnt/s; do
		where $link
		list $link-after $link
	done
	umount /mnt || fail "umount"
	halt
	;;
*)
	fail "no step \"$qstep\""
	;;
esac
