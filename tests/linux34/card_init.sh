# SPDX-License-Identifier: MIT
# Sourced by the /init of each SD-card guest (powercut_init.sh,
# failcard_init.sh, update_init.sh): busybox's commands, the kernel's file
# systems, halt and fail, the card waited for, and the listing. Each /init
# mounts the card itself, with the options its boots need.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /mnt /tmp
mount -t tmpfs tmpfs /tmp
umask 022

# poweroff -f returns before the board is off: init must not end meanwhile
# (the kernel panics when it does).
halt() {
	echo "QUELMAR END"
	poweroff -f
	exec sleep 60
}

fail() {
	echo "QUELMAR FAIL $*"
	halt
}

# The card appears a moment after the kernel starts init.
n=0
while [ ! -b /dev/mmcblk0 ] && [ $n -lt 50 ]; do
	sleep 0.1
	n=$((n + 1))
done

# list <label> [<dir>]: every entry below <dir> (<label> itself when no
# <dir> is given; a link to a release is followed) as lines of the host's
# format, each "QL <kind> <name> <fields>": S (stat: type, octal mode,
# size, modification time), M (a file's MD5), L (a link's target), between
# "QUELMAR LIST <label>" and "QUELMAR LISTED <label> <lines>". A few
# processes for the whole tree, not a few per entry: the guest forks slowly.
list() {
	echo "QUELMAR LIST $1"
	(cd "${2:-$1}" && {
		find . -mindepth 1 -exec stat -c 'QL S %n %F|%a|%s|%Y' {} + | sed 's/ regular empty file|/ regular file|/'
		find . -mindepth 1 -type f -exec md5sum {} + | sed 's/^\([0-9a-f]*\)  \(.*\)$/QL M \2 \1/'
		find . -mindepth 1 -type l | while read -r p; do
			echo "QL L $p $(readlink "$p")"
		done
	}) > /tmp/list
	cat /tmp/list
	echo "QUELMAR LISTED $1 $(wc -l < /tmp/list)"
}
