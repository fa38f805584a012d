#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# /init of the 3.4 guest that runs the device binary: busybox is the shell,
# /pkg/installer the installer of the tree /expect/tree.lst describes (one
# line per entry, as list() below writes it). As root and as an
# unprivileged user it installs the tree, then runs x -y over it as it is,
# over planted objects, under directories it may search but not read or
# not write, and cut off by a file size limit. Each check prints
# "QUELMAR PASS <user>: <name>" or "QUELMAR FAIL <user>: <name>: <why>";
# the last line is "QUELMAR END <n> passed, <m> failed". Then the machine
# powers off.

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /w /tmp
mount -t tmpfs tmpfs /w
mount -t tmpfs tmpfs /tmp
umask 022
# su, which busybox has to drop root, takes the user from these
echo "root:x:0:0:root:/:/bin/sh" > /etc/passwd
echo "nobody:x:65534:65534:nobody:/nonexistent:/bin/sh" >> /etc/passwd
echo "root:x:0:" > /etc/group
echo "nogroup:x:65534:" >> /etc/group

NOBODY=65534
OK_LINE="quelmar OK."
passed=0
failed=0
who=setup

pass() {
	passed=$((passed + 1))
	echo "QUELMAR PASS $who: $1"
}

fail() {
	failed=$((failed + 1))
	echo "QUELMAR FAIL $who: $1: $2"
}

# Every entry below $1, hidden ones too, in name order: the permission
# string, and for a file its link count, size, modification time and MD5,
# for a link its target.
list() {
	(cd "$1" && find . -mindepth 1 | sort | while read -r p; do
		if [ -L "$p" ]; then
			echo "$p $(stat -c %A "$p") -> $(readlink "$p")"
		elif [ -f "$p" ]; then
			echo "$p $(stat -c '%A %h %s %Y' "$p") $(md5sum < "$p" | cut -d' ' -f1)"
		else
			echo "$p $(stat -c %A "$p")"
		fi
	done)
}

# check_tree <name> <dir> <expected listing>
check_tree() {
	list "$2" > /tmp/got
	if cmp -s /tmp/got "$3"; then
		pass "$1"
	else
		fail "$1" "$(diff "$3" /tmp/got | grep '^[-+][^-+]' | head -8 | tr '\n' '|')"
	fi
}

# run <dir> <args...>: the installer in <dir> as $who, its output in
# /tmp/out and its exit status in $rc; never longer than 60 s (a fifo
# opened for writing would block it).
run() {
	dir=$1
	shift
	if [ "$who" = root ]; then
		(cd "$dir" && exec timeout 60 /pkg/installer "$@") > /tmp/out 2>&1
	else
		# the arguments are plain words: su would take them as its own
		(cd "$dir" && su -m -s /bin/sh nobody \
			-c "exec timeout 60 /pkg/installer $*") > /tmp/out 2>&1
	fi
	rc=$?
}

# check_run <name> <exit status> <last line of the output>
check_run() {
	last=$(tail -n 1 /tmp/out)
	if [ "$rc" = "$2" ] && [ "$last" = "$3" ]; then
		pass "$1"
	else
		fail "$1" "exit status $rc, last line \"$last\" ($(tr '\n' '|' < /tmp/out | tail -c 200))"
	fi
}

check_mode() {
	got=$(stat -c %a "$2")
	if [ "$got" = "$3" ]; then
		pass "$1"
	else
		fail "$1" "$2 has mode $got, expected $3"
	fi
}

# own <path>...: hands what root made to the user of the run
own() {
	[ "$who" = root ] || chown -h $NOBODY:$NOBODY "$@"
}

# A fresh installed tree in $W/$1, made by the user of the run.
fresh() {
	tree=$W/$1
	mkdir "$tree"
	own "$tree"
	run "$tree"
	check_run "$1: install" 0 "$OK_LINE"
}

runs() {
	W=/w/$who
	mkdir -p "$W/outside"
	echo secret > "$W/outside/secret"
	echo shared > "$W/outside/shared"
	chmod 644 "$W/outside/secret" "$W/outside/shared"
	own "$W"
	list "$W/outside" > /tmp/outside

	# The installer recreates the tree; without -y it touches nothing.
	fresh install
	check_tree "installed tree" "$tree" /expect/tree.lst
	uid=$(id -u)
	[ "$who" = root ] || uid=$NOBODY
	owners=$(find "$tree" -mindepth 1 ! -user "$uid" | head -3 | tr '\n' ' ')
	if [ -z "$owners" ]; then
		pass "the tree is the user's"
	else
		fail "the tree is the user's" "not owned by $uid: $owners"
	fi
	run "$tree"
	check_run "again without -y" 1 "ERROR: already exists, specify -y to overwrite"
	check_tree "tree after a run without -y" "$tree" /expect/tree.lst

	# x -y over the tree as it was installed.
	run "$tree" x -y
	check_run "x -y over the tree" 0 "$OK_LINE"
	check_tree "tree after x -y" "$tree" /expect/tree.lst

	# Planted in place of entries: links out of the tree, fifos, a
	# read-only file, a hard link to a file outside, a file where a link
	# goes. Each is replaced, and nothing outside changes.
	fresh planted
	t=$tree
	rm "$t/bin/tool" "$t/etc/secret.conf" "$t/bin/suid" "$t/bin/start" \
		"$t/etc/dangling" "$t/private/key"
	ln -s "$W/outside/secret" "$t/bin/tool"
	mkfifo -m 644 "$t/etc/secret.conf"
	ln "$W/outside/shared" "$t/bin/suid"
	echo old > "$t/bin/start"
	mkfifo -m 600 "$t/etc/dangling"
	ln -s "$W/outside/nowhere" "$t/private/key"
	echo old > "$t/share/doc/README"
	chmod 444 "$t/share/doc/README"
	own "$t/bin/tool" "$t/etc/secret.conf" "$t/bin/start" "$t/etc/dangling" \
		"$t/private/key" "$t/share/doc/README"
	run "$t" x -y
	check_run "x -y over planted objects" 0 "$OK_LINE"
	check_tree "tree after x -y over planted objects" "$t" /expect/tree.lst
	check_tree "nothing outside changed" "$W/outside" /tmp/outside

	# A parent its owner may search but not read (0300).
	fresh search-only
	chmod 300 "$tree/etc" "$tree/share/doc"
	echo old > "$tree/share/doc/README"
	run "$tree" x -y
	check_run "x -y under search-only parents" 0 "$OK_LINE"
	check_tree "tree after x -y under search-only parents" "$tree" /expect/tree.lst

	# The working directory read-only (it is no entry of the archive, so
	# it gets its own mode back), and a directory of the tree read-only.
	fresh read-only
	echo old > "$tree/bin/tool"
	chmod 555 "$tree/bin" "$tree"
	run "$tree" x -y
	check_run "x -y under read-only parents" 0 "$OK_LINE"
	check_mode "read-only working directory keeps its mode" "$tree" 555
	chmod 755 "$tree"
	check_tree "tree after x -y under read-only parents" "$tree" /expect/tree.lst

	# Cut off by a file size limit below the large file (SIGXFSZ ignored,
	# so that the write fails): the run stops, the old file stays, and no
	# other name is left.
	fresh limit
	echo old > "$tree/share/big.bin"
	touch -d @1000000000 "$tree/share/big.bin"
	own "$tree/share/big.bin"
	list "$tree" > /tmp/before
	(trap '' XFSZ; ulimit -f 2048; run "$tree" x -y; echo $rc > /tmp/rc)
	rc=$(cat /tmp/rc)
	check_run "x -y cut off by ulimit -f" 1 "ERROR: can not write output file"
	check_tree "the old file stays" "$tree" /tmp/before

	# The same limit with SIGXFSZ left as it comes: the program keeps the
	# signal from ending it, so the run fails the same way and leaves no
	# other name.
	(ulimit -f 2048; run "$tree" x -y; echo $rc > /tmp/rc)
	rc=$(cat /tmp/rc)
	check_run "x -y cut off by ulimit -f, SIGXFSZ not ignored" 1 "ERROR: can not write output file"
	check_tree "the old file stays, SIGXFSZ not ignored" "$tree" /tmp/before
}

for who in root nobody; do
	runs
done

# The console shows only the kernel's errors: its warnings are in its log.
who=kernel
complaints=$(dmesg | grep -E 'Oops|BUG|WARNING|Unable to handle|cut here' | head -3 | tr '\n' '|')
if [ -z "$complaints" ]; then
	pass "kernel log clean"
else
	fail "kernel log clean" "$complaints"
fi

echo "QUELMAR END $passed passed, $failed failed"
sync
poweroff -f
