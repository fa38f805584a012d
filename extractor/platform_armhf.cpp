// The device's C library is far older than the toolchain's. Every symbol the
// program imports must carry the armhf baseline version GLIBC_2.4, so this
// file binds the two entry points whose default version moved on since:
// the start routine and lstat.

#include "extractor/platform.h"

#include <sys/stat.h>

extern "C" int __lxstat64(int version, const char *path, struct stat64 *st);

// The stat layout version that __lxstat64 takes on ARM Linux.
constexpr int STAT_VERSION_LINUX = 3;

__asm__(".symver __lxstat64,__lxstat64@GLIBC_2.4");
__asm__(".symver __libc_start_main,__libc_start_main@GLIBC_2.4");

int path_lstat(const char *path, PathStatus *status)
{
    struct stat64 st;
    if (__lxstat64(STAT_VERSION_LINUX, path, &st) != 0)
        return -1;
    status->mode = st.st_mode;
    return 0;
}

#include <signal.h>

// signal has kept its GLIBC_2.4 version, so it needs no binding of its own.
void ignore_write_signals()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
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
