// SPDX-License-Identifier: MIT
// The device's C library is far older than the toolchain's. Every symbol the
// program imports must carry the armhf baseline version GLIBC_2.4, so this
// file binds the start routine to that version. Every other entry point
// that is a single system call is made here with the kernel's own calling
// convention (linux_call below): an import costs some 50 bytes (its
// symbol, name, version, relocation and PLT slot), and the device's C
// library has no wrapper at all for some of the calls (syncfs).

#include "extractor/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// ARM EABI system call numbers, all in Linux 3.4.
constexpr long SYS_READ = 3;
constexpr long SYS_WRITE = 4;
constexpr long SYS_CLOSE = 6;
constexpr long SYS_CHDIR = 12;
constexpr long SYS_SYNC = 36;
constexpr long SYS_UMASK = 60;
constexpr long SYS_GETTIMEOFDAY = 78;
constexpr long SYS_MUNMAP = 91;
constexpr long SYS_FCHMOD = 94;
constexpr long SYS_FSYNC = 118;
constexpr long SYS_LLSEEK = 140;
constexpr long SYS_RT_SIGPROCMASK = 175;
constexpr long SYS_MMAP2 = 192;
constexpr long SYS_GETEUID32 = 201;
constexpr long SYS_GETEGID32 = 202;
constexpr long SYS_GETGROUPS32 = 205;
constexpr long SYS_STATFS64 = 266;
constexpr long SYS_OPENAT = 322;
constexpr long SYS_MKDIRAT = 323;
constexpr long SYS_FSTATAT64 = 327;
constexpr long SYS_UNLINKAT = 328;
constexpr long SYS_RENAMEAT = 329;
constexpr long SYS_SYMLINKAT = 331;
constexpr long SYS_READLINKAT = 332;
constexpr long SYS_FCHMODAT = 333;
constexpr long SYS_FACCESSAT = 334;
constexpr long SYS_ARM_SYNC_FILE_RANGE = 341;  // flags before the 64-bit offset and count
constexpr long SYS_UTIMENSAT = 348;
constexpr long SYS_SYNCFS = 373;

constexpr uint32_t MMAP2_PAGE_SHIFT = 12;  // mmap2 takes its offset in 4096-byte units
constexpr int LINUX_SIG_BLOCK = 0;
constexpr int LINUX_SIG_SETMASK = 2;

__asm__(".symver __libc_start_main,__libc_start_main@GLIBC_2.4");

// linux_call(number, up to six arguments): the system call, its result,
// or -1 with the error number kept for fs_error (errno is the C library's,
// left alone). The kernel takes the number in r7 and the arguments in r0
// to r5 (r6 too, never used here) and returns in r0, -4095 to -1 for an
// error.
extern "C" long linux_call(long number, ...);
extern "C" int quelmar_last_error;

__asm__(
    ".bss\n"
    ".align 2\n"
    ".global quelmar_last_error\n"
    ".hidden quelmar_last_error\n"
    "quelmar_last_error:\n"
    "    .space 4\n"
    ".text\n"
    ".syntax unified\n"
    ".thumb\n"
    ".align 1\n"
    ".global linux_call\n"
    ".hidden linux_call\n"
    ".type linux_call, %function\n"
    ".thumb_func\n"
    "linux_call:\n"
    "    mov ip, sp\n"
    "    push {r4, r5, r6, r7}\n"
    "    mov r7, r0\n"
    "    mov r0, r1\n"
    "    mov r1, r2\n"
    "    mov r2, r3\n"
    "    ldmia ip, {r3, r4, r5, r6}\n"  // the arguments after the third, on the stack
    "    svc #0\n"
    "    pop {r4, r5, r6, r7}\n"
    "    cmn r0, #4096\n"
    "    it cc\n"
    "    bxcc lr\n"
    "    ldr r1, =quelmar_last_error\n"
    "    negs r0, r0\n"
    "    str r0, [r1]\n"
    "    mov r0, #-1\n"
    "    bx lr\n"
    ".ltorg\n"
    ".size linux_call, .-linux_call\n");

// Not inlined: a call takes no more bytes than the load it stands for, and
// spares each caller the variable's address in its literal pool.
__attribute__((noinline)) int fs_error() { return quelmar_last_error; }

// The C library's entry points that the rest of the program calls by their
// own names, defined here in front of the library's; hidden, so that they
// stay the program's own and the library keeps its.
#pragma GCC visibility push(hidden)
extern "C" {
ssize_t read(int fd, void *buf, size_t count) { return linux_call(SYS_READ, fd, buf, count); }

ssize_t write(int fd, const void *buf, size_t count) { return linux_call(SYS_WRITE, fd, buf, count); }

int close(int fd) { return (int)linux_call(SYS_CLOSE, fd); }

off64_t lseek64(int fd, off64_t offset, int whence) noexcept
{
    off64_t landed;
    if (linux_call(SYS_LLSEEK, fd, (uint32_t)((uint64_t)offset >> 32), (uint32_t)offset, &landed, whence) != 0)
        return -1;
    return landed;
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) noexcept
{
    return (void *)linux_call(SYS_MMAP2, address, length, protection, flags, fd, (uint32_t)offset >> MMAP2_PAGE_SHIFT);
}

int munmap(void *address, size_t length) noexcept { return (int)linux_call(SYS_MUNMAP, address, length); }

int gettimeofday(struct timeval *tv, void *tz) noexcept { return (int)linux_call(SYS_GETTIMEOFDAY, tv, tz); }

mode_t umask(mode_t mask) noexcept { return (mode_t)linux_call(SYS_UMASK, mask); }
}
#pragma GCC visibility pop

// Not inlined: its three callers each pass two or three arguments where
// the system call takes five.
__attribute__((noinline)) static void mask_signals(int how, const uint32_t set[2], uint32_t old[2])
{
    linux_call(SYS_RT_SIGPROCMASK, how, set, old, 2 * sizeof(uint32_t));
}

// The kernel's signal set: bit n - 1 stands for signal n, in 8 bytes.
static const uint32_t WRITE_SIGNALS[2] = {1u << (SIGPIPE - 1) | 1u << (SIGXFSZ - 1), 0};
// Held while the writer's temporary names exist: every signal whose
// default action ends the process, but SIGKILL and SIGSTOP (which cannot
// be held), those a fault raises synchronously (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGTRAP, SIGSYS, SIGABRT) and SIGPIPE and SIGXFSZ (blocked for
// the whole run); the real-time signals 32 to 64 all.
constexpr uint32_t SIGNAL_FIRST_REALTIME = 32;
static const uint32_t HELD_SIGNALS[2] = {
    1u << (SIGHUP - 1) | 1u << (SIGINT - 1) | 1u << (SIGQUIT - 1) | 1u << (SIGTERM - 1) | 1u << (SIGALRM - 1) |
        1u << (SIGUSR1 - 1) | 1u << (SIGUSR2 - 1) | 1u << (SIGVTALRM - 1) | 1u << (SIGPROF - 1) |
        1u << (SIGXCPU - 1) | 1u << (SIGIO - 1) | 1u << (SIGPWR - 1) | 1u << (SIGSTKFLT - 1) |
        1u << (SIGNAL_FIRST_REALTIME - 1),
    ~0u};
static uint32_t mask_before_hold[2];

// Blocked for the whole run rather than ignored: the write fails just the
// same, and the signal stays pending until the process ends, unseen. One
// system call, the one that holds the others.
void ignore_write_signals() { mask_signals(LINUX_SIG_BLOCK, WRITE_SIGNALS, nullptr); }

void hold_signals_begin() { mask_signals(LINUX_SIG_BLOCK, HELD_SIGNALS, mask_before_hold); }

void hold_signals_end() { mask_signals(LINUX_SIG_SETMASK, mask_before_hold, nullptr); }

// Large-file capable, as the C library's openat64. Not inlined: its three
// callers share one copy.
__attribute__((noinline)) static int open_at(int dir_fd, const char *path, int flags, uint32_t mode)
{
    return (int)linux_call(SYS_OPENAT, dir_fd, path, flags | O_LARGEFILE, mode);
}

int fs_open_read(const char *path) { return open_at(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0); }

int fs_enter_dir(const char *path) { return (int)linux_call(SYS_CHDIR, path); }

// Output tree.

int fs_open_dir(int dir_fd, const char *name, bool search_only)
{
    return open_at(dir_fd, name, (search_only ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
}

int fs_make_dir(int dir_fd, const char *name, uint32_t mode) { return (int)linux_call(SYS_MKDIRAT, dir_fd, name, mode); }

int fs_create_file(int dir_fd, const char *name, uint32_t mode)
{
    return open_at(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int fs_make_symlink(const char *target, int dir_fd, const char *name)
{
    return (int)linux_call(SYS_SYMLINKAT, target, dir_fd, name);
}

int fs_remove(int dir_fd, const char *name) { return (int)linux_call(SYS_UNLINKAT, dir_fd, name, 0); }

// The kernel's struct stat64 on ARM is the C library's.
static int status_at(int dir_fd, const char *name, PathStatus *status, int flags)
{
    struct stat64 st;
    if (linux_call(SYS_FSTATAT64, dir_fd, name, &st, flags) != 0)
        return -1;
    status->mode = st.st_mode;
    status->gid = st.st_gid;
    status->dev = st.st_dev;
    status->ino = st.st_ino;
    status->links = st.st_nlink;
    status->bytes = (uint64_t)st.st_blocks * 512;
    return 0;
}

// Not inlined: its many callers pass three arguments to it, where each
// inlined copy would pass four to status_at.
__attribute__((noinline)) int fs_status_at(int dir_fd, const char *name, PathStatus *status)
{
    return status_at(dir_fd, name, status, AT_SYMLINK_NOFOLLOW);
}

int fs_status(int fd, PathStatus *status) { return status_at(fd, "", status, AT_EMPTY_PATH); }

int fs_set_mode(int fd, uint32_t mode) { return (int)linux_call(SYS_FCHMOD, fd, mode); }

int fs_set_mode_path(const char *path, uint32_t mode) { return (int)linux_call(SYS_FCHMODAT, AT_FDCWD, path, mode); }

int fs_rename(int dir_fd, const char *from, const char *to)
{
    return (int)linux_call(SYS_RENAMEAT, dir_fd, from, dir_fd, to);
}

int fs_sync_fs(int fd) { return (int)linux_call(SYS_SYNCFS, fd); }

void fs_sync_all() { linux_call(SYS_SYNC); }

// sync_file_range's flags.
constexpr uint32_t RANGE_WAIT_BEFORE = 1;
constexpr uint32_t RANGE_WRITE = 2;
constexpr uint32_t RANGE_WAIT_AFTER = 4;

// The whole file: offset 0 and count 0, each a 64-bit pair of registers.
// Not inlined: its two callers share the six arguments.
__attribute__((noinline)) static int sync_range(int fd, uint32_t flags)
{
    return (int)linux_call(SYS_ARM_SYNC_FILE_RANGE, fd, flags, 0, 0, 0, 0);
}

void fs_start_writeback(int fd) { sync_range(fd, RANGE_WRITE); }

int fs_wait_writeback(int fd) { return sync_range(fd, RANGE_WAIT_BEFORE | RANGE_WRITE | RANGE_WAIT_AFTER); }

int fs_sync_file(int fd) { return (int)linux_call(SYS_FSYNC, fd); }

int fs_read_link(int dir_fd, const char *name, char *target, uint32_t size)
{
    return (int)linux_call(SYS_READLINKAT, dir_fd, name, target, size);
}

// utimensat with no name sets the times of the descriptor's own file.
int fs_set_times(int fd, const struct timeval times[2])
{
    struct timespec exact[2];
    for (int i = 0; i < 2; i++) {
        exact[i].tv_sec = times[i].tv_sec;
        exact[i].tv_nsec = times[i].tv_usec * 1000;
    }
    return (int)linux_call(SYS_UTIMENSAT, fd, nullptr, exact, 0);
}

// The kernel's struct statfs64 on ARM EABI is 84 bytes (88 are accepted
// too); only its first field, the file system's type, is read.
constexpr uint32_t STATFS64_SIZE = 88;
constexpr uint32_t PROC_SUPER_MAGIC = 0x9FA0;

bool fs_is_procfs(const char *path)
{
    uint32_t st[STATFS64_SIZE / 4];
    return linux_call(SYS_STATFS64, path, STATFS64_SIZE, st) == 0 && st[0] == PROC_SUPER_MAGIC;
}

// Packed on ARM EABI: type and block size (32 bits each), then blocks,
// free, available, files and free files (64 bits each).
struct KernelStatfs64 {
    uint32_t type;
    uint32_t block_size;
    uint64_t blocks;
    uint64_t free;
    uint64_t available;
    uint64_t files;
    uint64_t files_free;
    uint32_t fsid[2];
    uint32_t name_length;
    uint32_t fragment_size;
    uint32_t flags;
    uint32_t rest[5];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(KernelStatfs64) == STATFS64_SIZE);

bool fs_turned_read_only() { return linux_call(SYS_FACCESSAT, AT_FDCWD, ".", W_OK) != 0 && fs_error() == EROFS; }

int fs_free_space(FreeSpace *space)
{
    KernelStatfs64 st;
    if (linux_call(SYS_STATFS64, ".", STATFS64_SIZE, &st) != 0)
        return -1;
    space->block_size = st.block_size;
    space->bytes = (linux_call(SYS_GETEUID32) == 0 ? st.free : st.available) * st.block_size;
    space->inodes = st.files == 0 || st.files_free > ~0u ? ~0u : (uint32_t)st.files_free;
    return 0;
}

// Groups compared beyond the effective one; a process in more is treated
// as in none of them (getgroups then fails), which only ever leaves a
// directory alone.
constexpr uint32_t GROUPS_LOOKED_UP = 32;

bool fs_in_group(uint32_t gid)
{
    if ((uint32_t)linux_call(SYS_GETEGID32) == gid)
        return true;
    uint32_t groups[GROUPS_LOOKED_UP];
    long count = linux_call(SYS_GETGROUPS32, GROUPS_LOOKED_UP, groups);
    for (long i = 0; i < count; i++) {
        if (groups[i] == gid)
            return true;
    }
    return false;
}

// Program entry. The kernel leaves argc, argv and the environment on the
// stack and the dynamic linker's finaliser in r0. __libc_start_main takes
// main, argc, argv, init and (on the stack) fini, rtld_fini and the stack
// end; the program has no constructors or destructors, so init and fini are
// null.
__asm__(
    ".text\n"
    ".arm\n"
    ".align 2\n"
    ".global _start\n"
    ".type _start, %function\n"
    "_start:\n"
    "    mov fp, #0\n"
    "    mov lr, #0\n"
    "    pop {r1}\n"            // argc
    "    mov r2, sp\n"          // argv
    "    push {r2}\n"           // stack end
    "    push {r0}\n"           // rtld_fini
    "    mov ip, #0\n"
    "    push {ip}\n"           // fini
    "    mov r3, #0\n"          // init
    "    ldr r0, =main\n"
    "    bl __libc_start_main\n"
    "    udf #0\n"
    ".ltorg\n"
    ".size _start, .-_start\n");
