/* SPDX-License-Identifier: MIT */
/*
 * wfail_probe: what Linux 3.4.112's ext4 tells a program of a failed write to
 * the card, found with the wfail module (which completes chosen writes with
 * EIO). Runs in the guest as root, on the card mounted at the directory
 * given; each case prints "PROBE <case> <call> = <result> <errno> <us>"
 * lines, one per call, in the order made, and "PROBE <case> failed <n>" (the
 * writes wfail failed) at the end.
 *
 *   wfail_probe <case> <dir> <journal sectors S,E[,S,E...]>
 *
 * Data cases: two 256 KiB files a and b are written and fsynced, wfail is
 * armed for the sectors of a's blocks (FIBMAP), both are overwritten in
 * place, and then the case's calls run. The "new" cases fail every write
 * but the journal's while a fresh file's data is written back. Journal
 * cases: twenty new 16 KiB files are written, wfail is armed for the
 * journal's sectors, and the case's calls run (one per boot: the file
 * system is done for after it). "clean" times the same calls unfaulted.
 *
 * Findings (3.4.112, ext4 with the defaults: rw,relatime,data=ordered,
 * errors=continue; each case booted three times, with the same results):
 *
 *  - A data write-back error stays on the file's mapping until someone
 *    waits on that mapping, and the first wait takes it: fsync, fdatasync,
 *    sync_file_range(WAIT_AFTER) or (WAIT_BEFORE) alone of that file
 *    return EIO once, and 0 after. sync_file_range(WRITE) returns 0; a
 *    later sync_file_range(WAIT_BEFORE|WRITE|WAIT_AFTER) returns the EIO,
 *    two seconds later and after another file was fsynced: kept until
 *    read. Closing the file keeps it too (the inode stays cached): an fsync
 *    of the file opened again returns it. The same for a new file's
 *    first write-back.
 *  - syncfs and sync wait for those pages, take the error and return 0;
 *    fsync or sync_file_range(WAIT) of the file after them return 0. An
 *    fsync of another file or of the directory returns 0. (syncfs does
 *    return EIO for failed writes of the device's own buffers, metadata
 *    written outside the journal.) A data error does not make the file
 *    system read-only: ext4 logs it and goes on.
 *  - A failed journal write aborts the journal at that commit ("journal
 *    commit I/O error"). syncfs returns 0. An fsync or fdatasync that
 *    itself waits for the failed commit returns EIO; one of a written file
 *    after syncfs returns 0 (its commit is over). An fsync of a directory
 *    returns EROFS: ext4 forces a commit for a directory, and refuses one
 *    on an aborted journal, whether the directory changed or not.
 *  - The file system is made read-only when the next change is begun (a
 *    create, a write into a file): from then on every fsync returns 0 (3.4
 *    skips read-only file systems), create and write return EROFS,
 *    faccessat(W_OK) returns EROFS and /proc/mounts shows "ro"; but
 *    statfs never shows ST_RDONLY (3.4 reports only the mount's own flags).
 *  - When the journal's periodic commit fails between the last write and
 *    syncfs, syncfs returns 0 within 2 ms (the files' delayed data is not
 *    written: its allocation is refused); an fsync of the directory
 *    returns EROFS, faccessat(W_OK) 0 (not read-only yet).
 *  - So after the closing syncfs: an fsync of the directory (EROFS while
 *    the journal is aborted and not yet read-only; 20-30 ms in the guest
 *    unfaulted, the forced commit) and then faccessat(dir, W_OK) (EROFS
 *    once read-only; 0.2 ms) between them report an aborted journal.
 *    statfs and an fsync of a file can both miss it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define PROBE_FIBMAP 1         /* ioctl: logical block -> physical block */
#define PROBE_FIGETBSZ 2       /* ioctl: block size */
#define PROBE_SFR_WAIT_BEFORE 1
#define PROBE_SFR_WRITE 2
#define PROBE_SFR_WAIT_AFTER 4
#define PROBE_SYS_ARM_SFR 341  /* arm_sync_file_range: flags before the range */
#define PROBE_FILE_SIZE (256 * 1024)
#define PROBE_SMALL_SIZE (16 * 1024)
#define PROBE_SMALL_FILES 20
#define PROBE_PARAMS "/sys/module/wfail/parameters/"

static const char *case_name;
static char buffer[PROBE_FILE_SIZE];

static long now_us(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000000L + t.tv_nsec / 1000;
}

static void report(const char *call, long result, long started)
{
	int error = errno;

	printf("PROBE %s %s = %ld %s %ld\n", case_name, call, result,
	       result < 0 ? strerrorname_np(error) : "-", now_us() - started);
	fflush(stdout);
}

/* Runs one call, timed, and prints its result. */
#define CALL(label, expr) do { long s_ = now_us(); errno = 0; \
	long r_ = (long)(expr); report(label, r_, s_); } while (0)

static int sfr(int fd, unsigned int flags)
{
	/* offset 0, length 0 (to the end), each as two 32-bit halves */
	return syscall(PROBE_SYS_ARM_SFR, fd, flags, 0, 0, 0, 0);
}

static long readonly(const char *dir)
{
	struct statvfs st;

	if (statvfs(dir, &st) != 0)
		return -1;
	return (st.f_flag & ST_RDONLY) != 0;
}

/* 1 when the mount shows "ro" in /proc/mounts */
static long mounts_ro(const char *dir)
{
	char line[512], want[256];
	FILE *f = fopen("/proc/mounts", "r");
	long ro = -1;

	snprintf(want, sizeof want, " %s ", dir);
	while (f && fgets(line, sizeof line, f))
		if (strstr(line, want))
			ro = strstr(line, " ro,") != NULL;
	if (f)
		fclose(f);
	return ro;
}

static void param(const char *name, const char *value)
{
	char path[128];
	FILE *f;

	snprintf(path, sizeof path, PROBE_PARAMS "%s", name);
	f = fopen(path, "w");
	if (!f || fputs(value, f) < 0 || fclose(f) != 0) {
		printf("PROBE %s setup: can not set %s\n", case_name, path);
		exit(2);
	}
}

static void arm(const char *mode, const char *ranges, const char *invert)
{
	param("armed", "0");
	param("mode", mode);
	param("r", ranges);
	param("invert", invert);
	param("armed", "1");
}

static void disarm_and_count(void)
{
	char text[32] = "?";
	FILE *f;

	param("armed", "0");
	f = fopen(PROBE_PARAMS "failed", "r");
	if (f) {
		if (!fgets(text, sizeof text, f))
			strcpy(text, "?");
		fclose(f);
	}
	text[strcspn(text, "\n")] = 0;
	printf("PROBE %s failed %s\n", case_name, text);
}

static void fill(unsigned char seed, size_t size)
{
	size_t i;

	for (i = 0; i < size; i++)
		buffer[i] = (char)(seed + i * 7 + (i >> 9));
}

static int make_file(const char *path, unsigned char seed, size_t size)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);

	fill(seed, size);
	if (fd < 0 || write(fd, buffer, size) != (ssize_t)size) {
		printf("PROBE %s setup: can not write %s\n", case_name, path);
		exit(2);
	}
	return fd;
}

/* The file's blocks as sector ranges "S,E,...", merged where they touch. */
static void sectors(int fd, char *out, size_t room)
{
	int bsz = 0, block, n = 0;
	long start = -1, end = -1;
	size_t used = 0;

	if (ioctl(fd, PROBE_FIGETBSZ, &bsz) != 0 || bsz <= 0)
		exit(2);
	for (block = 0; block < PROBE_FILE_SIZE / bsz; block++) {
		int phys = block;
		long s;

		if (ioctl(fd, PROBE_FIBMAP, &phys) != 0 || phys == 0)
			exit(2);
		s = (long)phys * (bsz / 512);
		if (s == end) {
			end += bsz / 512;
			continue;
		}
		if (start >= 0 && n++ < 30)
			used += snprintf(out + used, room - used, "%s%ld,%ld", used ? "," : "", start, end);
		start = s;
		end = s + bsz / 512;
	}
	snprintf(out + used, room - used, "%s%ld,%ld", used ? "," : "", start, end);
}

static int open_dir(const char *dir)
{
	int fd = open(dir, O_RDONLY | O_DIRECTORY);

	if (fd < 0)
		exit(2);
	return fd;
}

/* a and b written and on the card; a's sectors failed; both rewritten */
static void data_setup(const char *dir, int *a, int *b)
{
	char ranges[1024];

	if (chdir(dir) != 0)
		exit(2);
	*a = make_file("a", 1, PROBE_FILE_SIZE);
	*b = make_file("b", 2, PROBE_FILE_SIZE);
	if (fsync(*a) || fsync(*b))
		exit(2);
	sectors(*a, ranges, sizeof ranges);
	printf("PROBE %s a's sectors %s\n", case_name, ranges);
	arm("0", ranges, "0");
	fill(3, PROBE_FILE_SIZE);
	if (pwrite(*a, buffer, PROBE_FILE_SIZE, 0) != PROBE_FILE_SIZE ||
	    pwrite(*b, buffer, PROBE_FILE_SIZE, 0) != PROBE_FILE_SIZE)
		exit(2);
}

/* a new file in dir, every write but the journal's failed */
static int new_setup(const char *dir, const char *journal)
{
	int fd;

	if (chdir(dir) != 0)
		exit(2);
	arm("0", journal, "1");
	fd = make_file("n", 4, PROBE_FILE_SIZE);
	return fd;
}

/* twenty new files in dir; the journal's writes failed from now on */
static int journal_setup(const char *dir, const char *journal, int armed)
{
	char name[16];
	int i, fd = -1;

	if (chdir(dir) != 0)
		exit(2);
	for (i = 0; i < PROBE_SMALL_FILES; i++) {
		snprintf(name, sizeof name, "f%02d", i);
		if (fd >= 0)
			close(fd);
		fd = make_file(name, (unsigned char)i, PROBE_SMALL_SIZE);
	}
	if (armed)
		arm("0", journal, "0");
	return fd; /* the last one, still open */
}

int main(int argc, char **argv)
{
	const char *dir, *journal;
	int a, b, d, fd;

	if (argc != 4) {
		fprintf(stderr, "usage: wfail_probe <case> <dir> <journal sectors>\n");
		return 2;
	}
	case_name = argv[1];
	dir = argv[2];
	journal = argv[3];

	if (!strcmp(case_name, "d_fsync")) {
		data_setup(dir, &a, &b);
		CALL("fsync(b)", fsync(b));
		CALL("fsync(dir)", fsync(open_dir(".")));
		CALL("fsync(a)", fsync(a));
		CALL("fsync(a) again", fsync(a));
		CALL("statfs ST_RDONLY", readonly("."));
	} else if (!strcmp(case_name, "d_fdatasync")) {
		data_setup(dir, &a, &b);
		CALL("fdatasync(a)", fdatasync(a));
		CALL("fdatasync(a) again", fdatasync(a));
	} else if (!strcmp(case_name, "d_sfr")) {
		data_setup(dir, &a, &b);
		CALL("sfr(a, WRITE)", sfr(a, PROBE_SFR_WRITE));
		CALL("sfr(b, WRITE)", sfr(b, PROBE_SFR_WRITE));
		CALL("sleep 2 s", sleep(2));
		CALL("fsync(b)", fsync(b));
		CALL("sfr(a, WAIT_BEFORE|WRITE|WAIT_AFTER)",
		     sfr(a, PROBE_SFR_WAIT_BEFORE | PROBE_SFR_WRITE | PROBE_SFR_WAIT_AFTER));
		CALL("sfr(a, WAIT_BEFORE|WRITE|WAIT_AFTER) again",
		     sfr(a, PROBE_SFR_WAIT_BEFORE | PROBE_SFR_WRITE | PROBE_SFR_WAIT_AFTER));
		CALL("fsync(a)", fsync(a));
	} else if (!strcmp(case_name, "d_sfr_before")) {
		data_setup(dir, &a, &b);
		CALL("sfr(a, WRITE)", sfr(a, PROBE_SFR_WRITE));
		CALL("sleep 2 s", sleep(2));
		CALL("sfr(a, WAIT_BEFORE)", sfr(a, PROBE_SFR_WAIT_BEFORE));
		CALL("fsync(a)", fsync(a));
	} else if (!strcmp(case_name, "d_syncfs")) {
		data_setup(dir, &a, &b);
		CALL("syncfs", syncfs(b));
		CALL("fsync(a)", fsync(a));
		CALL("sfr(a, WAIT_BEFORE|WRITE|WAIT_AFTER)",
		     sfr(a, PROBE_SFR_WAIT_BEFORE | PROBE_SFR_WRITE | PROBE_SFR_WAIT_AFTER));
		CALL("statfs ST_RDONLY", readonly("."));
	} else if (!strcmp(case_name, "d_sync")) {
		data_setup(dir, &a, &b);
		CALL("sync", (sync(), 0));
		CALL("fsync(a)", fsync(a));
	} else if (!strcmp(case_name, "d_close")) {
		data_setup(dir, &a, &b);
		CALL("sfr(a, WRITE)", sfr(a, PROBE_SFR_WRITE));
		CALL("close(a)", close(a));
		CALL("sleep 2 s", sleep(2));
		fd = open("a", O_RDONLY);
		CALL("fsync(a opened again)", fsync(fd));
	} else if (!strcmp(case_name, "d_new")) {
		fd = new_setup(dir, journal);
		CALL("sfr(n, WRITE)", sfr(fd, PROBE_SFR_WRITE));
		CALL("sleep 2 s", sleep(2));
		CALL("sfr(n, WAIT_BEFORE|WRITE|WAIT_AFTER)",
		     sfr(fd, PROBE_SFR_WAIT_BEFORE | PROBE_SFR_WRITE | PROBE_SFR_WAIT_AFTER));
		CALL("fsync(n)", fsync(fd));
	} else if (!strcmp(case_name, "d_new_syncfs")) {
		fd = new_setup(dir, journal);
		CALL("syncfs", syncfs(fd));
		CALL("fsync(n)", fsync(fd));
	} else if (!strcmp(case_name, "j_syncfs")) {
		fd = journal_setup(dir, journal, 1);
		d = open_dir(".");
		CALL("syncfs", syncfs(fd));
		CALL("statfs ST_RDONLY", readonly("."));
		CALL("fsync(dir)", fsync(d));
		CALL("statfs ST_RDONLY", readonly("."));
		CALL("fsync(last file)", fsync(fd));
		CALL("fdatasync(last file)", fdatasync(fd));
		CALL("create", open("g", O_WRONLY | O_CREAT | O_EXCL, 0644));
		CALL("statfs ST_RDONLY", readonly("."));
		CALL("fsync(dir)", fsync(d));
		CALL("fsync(last file)", fsync(fd));
	} else if (!strcmp(case_name, "j_syncfs_file")) {
		fd = journal_setup(dir, journal, 1);
		CALL("syncfs", syncfs(fd));
		CALL("fsync(last file)", fsync(fd));
		CALL("statfs ST_RDONLY", readonly("."));
		CALL("write(last file)", pwrite(fd, "x", 1, 0));
		CALL("statfs ST_RDONLY", readonly("."));
	} else if (!strcmp(case_name, "j_fsync")) {
		fd = journal_setup(dir, journal, 1);
		CALL("fsync(last file)", fsync(fd));
		CALL("statfs ST_RDONLY", readonly("."));
		CALL("fsync(last file) again", fsync(fd));
		CALL("fsync(dir)", fsync(open_dir(".")));
		CALL("syncfs", syncfs(fd));
	} else if (!strcmp(case_name, "j_fdatasync")) {
		fd = journal_setup(dir, journal, 1);
		CALL("fdatasync(last file)", fdatasync(fd));
		CALL("statfs ST_RDONLY", readonly("."));
	} else if (!strcmp(case_name, "j_dir")) {
		fd = journal_setup(dir, journal, 1);
		CALL("syncfs", syncfs(fd));
		CALL("fsync(dir)", fsync(open_dir(".")));
		CALL("statfs ST_RDONLY", readonly("."));
	} else if (!strcmp(case_name, "j_olddir")) {
		/* the files' directory made and committed before: only the
		 * files' data and inodes are in the aborted transaction */
		if (chdir(dir) != 0)
			exit(2);
		fd = journal_setup(".", journal, 0);
		CALL("syncfs (unfaulted)", syncfs(fd));
		CALL("write(last file)", pwrite(fd, "y", 1, 0));
		arm("0", journal, "0");
		CALL("syncfs", syncfs(fd));
		CALL("fsync(dir)", fsync(open_dir(".")));
		CALL("fsync(last file)", fsync(fd));
		CALL("statfs ST_RDONLY", readonly("."));
	} else if (!strcmp(case_name, "j_sfr")) {
		fd = journal_setup(dir, journal, 1);
		CALL("sfr(last, WAIT_BEFORE|WRITE|WAIT_AFTER)",
		     sfr(fd, PROBE_SFR_WAIT_BEFORE | PROBE_SFR_WRITE | PROBE_SFR_WAIT_AFTER));
		CALL("statfs ST_RDONLY", readonly("."));
		CALL("syncfs", syncfs(fd));
		CALL("statfs ST_RDONLY", readonly("."));
		CALL("fsync(last file)", fsync(fd));
	} else if (!strcmp(case_name, "j_access")) {
		fd = journal_setup(dir, journal, 1);
		d = open_dir(".");
		CALL("syncfs", syncfs(fd));
		CALL("faccessat(dir, W_OK)", faccessat(d, ".", W_OK, 0));
		CALL("/proc/mounts ro", mounts_ro("/mnt"));
		CALL("fsync(dir)", fsync(d));
		CALL("faccessat(dir, W_OK)", faccessat(d, ".", W_OK, 0));
		CALL("/proc/mounts ro", mounts_ro("/mnt"));
		CALL("fsync(dir)", fsync(d));
	} else if (!strcmp(case_name, "j_ro_first")) {
		fd = journal_setup(dir, journal, 1);
		d = open_dir(".");
		CALL("syncfs", syncfs(fd));
		CALL("create", open("g", O_WRONLY | O_CREAT | O_EXCL, 0644));
		CALL("fsync(dir)", fsync(d));
		CALL("fsync(last file)", fsync(fd));
		CALL("faccessat(dir, W_OK)", faccessat(d, ".", W_OK, 0));
		CALL("statfs ST_RDONLY", readonly("."));
		CALL("/proc/mounts ro", mounts_ro("/mnt"));
	} else if (!strcmp(case_name, "j_window")) {
		/* the journal's periodic commit (every 5 s) fails between the
		 * last write and the closing syncfs */
		fd = journal_setup(dir, journal, 1);
		d = open_dir(".");
		CALL("sleep 7 s", sleep(7));
		CALL("syncfs", syncfs(fd));
		CALL("fsync(dir)", fsync(d));
		CALL("fsync(last file)", fsync(fd));
		CALL("faccessat(dir, W_OK)", faccessat(d, ".", W_OK, 0));
		CALL("statfs ST_RDONLY", readonly("."));
	} else if (!strcmp(case_name, "clean")) {
		fd = journal_setup(dir, journal, 0);
		d = open_dir(".");
		CALL("syncfs", syncfs(fd));
		CALL("fsync(dir)", fsync(d));
		CALL("fsync(last file)", fsync(fd));
		CALL("statfs ST_RDONLY", readonly("."));
		CALL("faccessat(dir, W_OK)", faccessat(d, ".", W_OK, 0));
		CALL("fsync(dir) again", fsync(d));
	} else {
		fprintf(stderr, "wfail_probe: no case %s\n", case_name);
		return 2;
	}
	disarm_and_count();
	return 0;
}
