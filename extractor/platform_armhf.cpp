// The device's C library is far older than the toolchain's. Every symbol the
// program imports must carry the armhf baseline version GLIBC_2.4, so this
// file binds the entry points whose default version moved on since: the
// start routine and stat relative to a descriptor (fstatat).

#include "extractor/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

// The stat layout version that the versioned stat calls take on ARM Linux.
constexpr int STAT_VERSION_LINUX = 3;

__asm__(".symver __libc_start_main,__libc_start_main@GLIBC_2.4");

// signal has kept its GLIBC_2.4 version, so it needs no binding of its own.
void ignore_write_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// Output tree. The rest of these entry points have kept their GLIBC_2.4
// version; fstatat goes through its versioned stat-layout form.

extern "C" int __fxstatat64(int version, int dir_fd, const char *path, struct stat64 *st, int flags);

__asm__(".symver __fxstatat64,__fxstatat64@GLIBC_2.4");

int fs_open_dir(int dir_fd, const char *name, bool search_only)
{
    return openat64(dir_fd, name, (search_only ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int fs_make_dir(int dir_fd, const char *name, uint32_t mode) { return mkdirat(dir_fd, name, (mode_t)mode); }

int fs_create_file(int dir_fd, const char *name, uint32_t mode)
{
    return openat64(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
}

int fs_make_symlink(const char *target, int dir_fd, const char *name) { return symlinkat(target, dir_fd, name); }

int fs_remove(int dir_fd, const char *name) { return unlinkat(dir_fd, name, 0); }

static int status_at(int dir_fd, const char *name, PathStatus *status, int flags)
{
    struct stat64 st;
    if (__fxstatat64(STAT_VERSION_LINUX, dir_fd, name, &st, flags) != 0)
        return -1;
    status->mode = st.st_mode;
    return 0;
}

int fs_status_at(int dir_fd, const char *name, PathStatus *status)
{
    return status_at(dir_fd, name, status, AT_SYMLINK_NOFOLLOW);
}

int fs_status(int fd, PathStatus *status) { return status_at(fd, "", status, AT_EMPTY_PATH); }

int fs_set_mode(int fd, uint32_t mode) { return fchmod(fd, (mode_t)mode); }

int fs_set_mode_path(const char *path, uint32_t mode) { return fchmodat(AT_FDCWD, path, (mode_t)mode, 0); }

int fs_rename(int dir_fd, const char *from, const char *to) { return renameat(dir_fd, from, dir_fd, to); }

int fs_sync(int fd) { return fsync(fd); }

int fs_set_times(int fd, const struct timeval times[2]) { return futimes(fd, times); }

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
