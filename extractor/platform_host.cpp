// SPDX-License-Identifier: MIT
// The build machine's C library: its ordinary entry points.
#include "extractor/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "extractor/platform_seam.h"

// Wraps Linux system calls for the extractor: the output tree, free space, group membership and
// signals. Most wrappers hand back the call's own result and leave the cause of a failure in
// errno, so fs_error must be read before another call can change it. Output-tree calls mostly pass
// through before() first, which runs the test hook when one is set. hold_signals_begin and
// hold_signals_end work as a pair through one saved signal mask.
void ignore_write_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

int fs_error() { return errno; }

int fs_open_read(const char *path) { return openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC); }

int fs_enter_dir(const char *path) { return chdir(path); }

// Output tree, each call behind the test seam.

void (*fs_call_hook)(FsCall call, int dir_fd, const char *name) = nullptr;

static void before(FsCall call, int dir_fd, const char *name)
{
    if (fs_call_hook != nullptr)
        fs_call_hook(call, dir_fd, name);
}

int fs_open_dir(int dir_fd, const char *name, bool search_only)
{
    before(FS_CALL_OPEN_DIR, dir_fd, name);
    // O_PATH needs no read permission on the directory, but fchmod refuses such a descriptor with
    // EBADF, which set_mode answers by going through /proc. O_NOFOLLOW guards the last component
    // of name only.
    return openat(dir_fd, name, (search_only ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int fs_make_dir(int dir_fd, const char *name, uint32_t mode)
{
    before(FS_CALL_MAKE_DIR, dir_fd, name);
    return mkdirat(dir_fd, name, (mode_t)mode);
}

int fs_create_file(int dir_fd, const char *name, uint32_t mode)
{
    before(FS_CALL_CREATE_FILE, dir_fd, name);
    // O_EXCL makes this fail with EEXIST when anything has the name, even a dangling link, so an
    // existing file is never opened or truncated.
    return openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, (mode_t)mode);
}

int fs_make_symlink(const char *target, int dir_fd, const char *name)
{
    before(FS_CALL_MAKE_SYMLINK, dir_fd, name);
    return symlinkat(target, dir_fd, name);
}

int fs_remove(int dir_fd, const char *name)
{
    before(FS_CALL_REMOVE, dir_fd, name);
    return unlinkat(dir_fd, name, 0);
}

// fstatat, its result in the platform's record.
static int status_at(int dir_fd, const char *name, PathStatus *status, int flags)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, flags) != 0)
        return -1;
    status->mode = st.st_mode;
    status->gid = st.st_gid;
    status->dev = (uint32_t)st.st_dev;
    status->ino = st.st_ino;
    status->links = (uint32_t)st.st_nlink;
    // st_blocks counts 512-byte units whatever the file system's block size: 8 blocks give 4096
    // bytes. This is space allocated, not file length.
    status->bytes = (uint64_t)st.st_blocks * 512;
    return 0;
}

int fs_status_at(int dir_fd, const char *name, PathStatus *status)
{
    before(FS_CALL_STATUS_AT, dir_fd, name);
    return status_at(dir_fd, name, status, AT_SYMLINK_NOFOLLOW);
}

int fs_status(int fd, PathStatus *status)
{
    before(FS_CALL_STATUS, fd, nullptr);
    // The empty name with AT_EMPTY_PATH asks about fd itself; parent_status passes AT_FDCWD to get
    // the working directory.
    return status_at(fd, "", status, AT_EMPTY_PATH);
}

int fs_set_mode(int fd, uint32_t mode)
{
    before(FS_CALL_SET_MODE, fd, nullptr);
    return fchmod(fd, (mode_t)mode);
}

int fs_set_times(int fd, const struct timeval times[2])
{
    before(FS_CALL_SET_TIMES, fd, nullptr);
    return futimes(fd, times);
}

int fs_set_mode_path(const char *path, uint32_t mode)
{
    before(FS_CALL_SET_MODE_PATH, AT_FDCWD, path);
    // Flags 0 follows a final link, which set_mode relies on: its /proc name is a link to the open
    // object.
    return fchmodat(AT_FDCWD, path, (mode_t)mode, 0);
}

int fs_rename(int dir_fd, const char *from, const char *to)
{
    before(FS_CALL_RENAME, dir_fd, from);
    return renameat(dir_fd, from, dir_fd, to);
}

int fs_sync_fs(int fd)
{
    before(FS_CALL_SYNC, fd, nullptr);
    return syncfs(fd);
}

int fs_read_link(int dir_fd, const char *name, char *target, uint32_t size)
{
    before(FS_CALL_READ_LINK, dir_fd, name);
    // readlinkat adds no NUL; the result is the count of bytes stored, and one equal to size may
    // mean a cut target.
    return (int)readlinkat(dir_fd, name, target, size);
}

void fs_start_writeback(int fd) { sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int fs_wait_writeback(int fd)
{
    before(FS_CALL_WRITEBACK, fd, nullptr);
    // Offset 0 with length 0 covers the whole file. Unlike fsync, this waits for data pages but
    // does not commit metadata.
    return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

int fs_sync_file(int fd) { return fsync(fd); }

void fs_sync_all()
{
    before(FS_CALL_SYNC_ALL, -1, nullptr);
    sync();
}

bool fs_turned_read_only() { return faccessat(AT_FDCWD, ".", W_OK, 0) != 0 && errno == EROFS; }

int fs_free_space(FreeSpace *space)
{
    struct statfs st;
    if (statfs(".", &st) != 0)
        return -1;
    space->block_size = (uint64_t)st.f_bsize;
    // Root may also use the reserved blocks, which f_bavail leaves out.
    space->bytes = (uint64_t)(geteuid() == 0 ? st.f_bfree : st.f_bavail) * (uint64_t)st.f_bsize;
    // A total of 0 means the file system reports no inode limit, so it becomes ~0u; a free count
    // of 5000000000 is capped to 4294967295.
    space->inodes = st.f_files == 0 || st.f_ffree > ~0u ? ~0u : (uint32_t)st.f_ffree;
    return 0;
}

constexpr long PROC_SUPER_MAGIC = 0x9FA0;

bool fs_is_procfs(const char *path)
{
    struct statfs st;
    return statfs(path, &st) == 0 && st.f_type == PROC_SUPER_MAGIC;
}

bool fs_in_group(uint32_t gid)
{
    // getgroups need not include the effective group, so it is tested separately.
    if (getegid() == gid)
        return true;
    gid_t groups[32];
    int count = getgroups(32, groups);
    for (int i = 0; i < count; i++) {
        if (groups[i] == gid)
            return true;
    }
    return false;
}

// There is room for one mask, so holds must not nest: a second begin would save the already
// blocked set, and the end would leave it blocked.
static sigset_t mask_before_hold;

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which cannot be held, the ones a fault raises synchronously
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), and SIGPIPE
// and SIGXFSZ, which the run ignores.
static const int HELD_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM,
                                   SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT};

void hold_signals_begin()
{
    before(FS_CALL_HOLD_BEGIN, -1, nullptr);
    sigset_t held;
    sigemptyset(&held);
    for (int sig : HELD_SIGNALS)
        sigaddset(&held, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &mask_before_hold);
}

void hold_signals_end()
{
    before(FS_CALL_HOLD_END, -1, nullptr);
    // Restoring the old mask, rather than unblocking the set, keeps blocked what was blocked
    // before the hold. Signals that arrived meanwhile become deliverable here.
    sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
}
