// SPDX-License-Identifier: MIT
// Test doubles for the fault-injection build of quelmar (quelmar_faults):
// the linker sends the program's calls of mem_alloc, mem_free, read, lseek64, write
// and of the output tree's platform calls here (--wrap), and each passes
// the call on, except the Nth call of one kind, which fails or, for read
// and write, moves fewer bytes than asked.
//
// Set by the environment (this build only; the product reads none):
//   QUELMAR_FAULT_CALL    alloc read seek write close open_dir make_dir create_file
//                         make_symlink remove status_at status set_mode set_times
//                         set_mode_path rename sync read_link wait (the wait for
//                         a file's write-back, which fails with EIO as a
//                         failing card makes it) read_only (the closing
//                         check finds the file system refusing writes, as
//                         after an aborted journal)
//   QUELMAR_FAULT_AT      N, counted from 1 over the calls of that kind
//   QUELMAR_FAULT_MODE    fail (default), short, or kill (the process ends
//                         with SIGKILL just before that call, as a power cut
//                         or the OOM killer would end it); for alloc also
//                         limit: N is a limit in bytes on the memory held at
//                         once, and every allocation that would pass it fails
//   QUELMAR_FAULT_REPORT  file that gets the line "<call> <N>" when the fault
//                         is injected ("close <N> output" for a file open
//                         for writing); a run that leaves it empty never made
//                         that many calls
// Writes to standard output (the console) are passed on and not counted.
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include "extractor/platform.h"

enum FaultCall {
    FAULT_ALLOC,
    FAULT_READ,
    FAULT_SEEK,
    FAULT_WRITE,
    FAULT_CLOSE,
    FAULT_OPEN_DIR,
    FAULT_MAKE_DIR,
    FAULT_CREATE_FILE,
    FAULT_MAKE_SYMLINK,
    FAULT_REMOVE,
    FAULT_STATUS_AT,
    FAULT_STATUS,
    FAULT_SET_MODE,
    FAULT_SET_TIMES,
    FAULT_SET_MODE_PATH,
    FAULT_RENAME,
    FAULT_SYNC,
    FAULT_READ_LINK,
    FAULT_WAIT,
    FAULT_READ_ONLY,
    FAULT_CALL_COUNT,
};

static const char *const FAULT_NAMES[FAULT_CALL_COUNT] = {
    "alloc",    "read",   "seek",      "write",  "close", "open_dir", "make_dir", "create_file",
    "make_symlink", "remove", "status_at", "status", "set_mode", "set_times", "set_mode_path", "rename", "sync",
    "read_link", "wait", "read_only",
};

struct FaultPlan {
    bool loaded;
    int call;                           // the kind that fails, -1 for none
    uint64_t at;                        // which of its calls
    bool short_io;                      // move fewer bytes instead of failing
    bool kill;                          // end the process there instead
    bool limit;                         // at is a limit on the bytes held at once
    const char *report;                 // where the injection is noted
    uint64_t counts[FAULT_CALL_COUNT];  // calls seen so far, per kind
};

static FaultPlan plan;

static void load_plan()
{
    if (plan.loaded)
        return;
    plan.loaded = true;
    plan.call = -1;
    const char *call = getenv("QUELMAR_FAULT_CALL");
    const char *at = getenv("QUELMAR_FAULT_AT");
    const char *mode = getenv("QUELMAR_FAULT_MODE");
    plan.report = getenv("QUELMAR_FAULT_REPORT");
    plan.short_io = mode != nullptr && strcmp(mode, "short") == 0;
    plan.kill = mode != nullptr && strcmp(mode, "kill") == 0;
    plan.limit = mode != nullptr && strcmp(mode, "limit") == 0;
    plan.at = at != nullptr ? strtoull(at, nullptr, 10) : 0;
    for (int i = 0; call != nullptr && i < FAULT_CALL_COUNT; i++) {
        if (strcmp(call, FAULT_NAMES[i]) == 0)
            plan.call = i;
    }
}

static void report_injection(FaultCall call, uint64_t n, const char *note)
{
    if (plan.report != nullptr) {
        FILE *f = fopen(plan.report, "a");
        if (f != nullptr) {
            fprintf(f, "%s %llu%s%s\n", FAULT_NAMES[call], (unsigned long long)n, note ? " " : "", note ? note : "");
            fclose(f);
        }
    }
}

// Counts the call; true when it is the one to fail.
static bool inject(FaultCall call, const char *note = nullptr)
{
    load_plan();
    uint64_t n = ++plan.counts[call];
    if (call != plan.call || n != plan.at || plan.limit)
        return false;
    report_injection(call, n, note);
    if (plan.kill)
        raise(SIGKILL);
    return true;
}

static int fail_with(int error)
{
    errno = error;
    return -1;
}

// Half the bytes asked for, at least one.
static size_t shortened(size_t count)
{
    return count > 1 ? count / 2 : count;
}

extern "C" {
void *__real__Z9mem_allocj(uint32_t size);
void __real__Z8mem_freePv(void *address);
ssize_t __real_read(int fd, void *buf, size_t count);
ssize_t __real_write(int fd, const void *buf, size_t count);
int __real_close(int fd);
off64_t __real_lseek64(int fd, off64_t offset, int whence);
int __real__Z11fs_open_diriPKcb(int dir_fd, const char *name, bool search_only);
int __real__Z11fs_make_diriPKcj(int dir_fd, const char *name, uint32_t mode);
int __real__Z14fs_create_fileiPKcj(int dir_fd, const char *name, uint32_t mode);
int __real__Z15fs_make_symlinkPKciS0_(const char *target, int dir_fd, const char *name);
int __real__Z9fs_removeiPKc(int dir_fd, const char *name);
int __real__Z12fs_status_atiPKcP10PathStatus(int dir_fd, const char *name, PathStatus *status);
int __real__Z9fs_statusiP10PathStatus(int fd, PathStatus *status);
int __real__Z11fs_set_modeij(int fd, uint32_t mode);
int __real__Z12fs_set_timesiPK7timeval(int fd, const struct timeval times[2]);
int __real__Z16fs_set_mode_pathPKcj(const char *path, uint32_t mode);
int __real__Z9fs_renameiPKcS0_(int dir_fd, const char *from, const char *to);
int __real__Z10fs_sync_fsi(int fd);
int __real__Z12fs_read_linkiPKcPcj(int dir_fd, const char *name, char *target, uint32_t size);
int __real__Z17fs_wait_writebacki(int fd);
bool __real__Z19fs_turned_read_onlyv();

// The blocks held, for the limit mode; a run holds some dozens at once.
struct HeldBlock {
    void *address;
    uint32_t size;
};
static HeldBlock held[4096];
static uint64_t held_bytes;

// mem_alloc(0) yields null without allocating and is not a call to fail.
void *__wrap__Z9mem_allocj(uint32_t size)
{
    if (size != 0 && inject(FAULT_ALLOC))
        return nullptr;
    if (!plan.limit || plan.call != FAULT_ALLOC || size == 0)
        return __real__Z9mem_allocj(size);
    if (held_bytes + size > plan.at) {
        report_injection(FAULT_ALLOC, plan.counts[FAULT_ALLOC], "limit");
        return nullptr;
    }
    void *address = __real__Z9mem_allocj(size);
    for (HeldBlock &b : held) {
        if (address != nullptr && b.address == nullptr) {
            b = HeldBlock{address, size};
            held_bytes += size;
            break;
        }
    }
    return address;
}

void __wrap__Z8mem_freePv(void *address)
{
    for (HeldBlock &b : held) {
        if (address != nullptr && b.address == address) {
            held_bytes -= b.size;
            b = HeldBlock{nullptr, 0};
            break;
        }
    }
    __real__Z8mem_freePv(address);
}

ssize_t __wrap_read(int fd, void *buf, size_t count)
{
    if (inject(FAULT_READ)) {
        if (!plan.short_io)
            return fail_with(EIO);
        count = shortened(count);
    }
    return __real_read(fd, buf, count);
}

ssize_t __wrap_write(int fd, const void *buf, size_t count)
{
    if (fd != STDOUT_FILENO && inject(FAULT_WRITE)) {
        if (!plan.short_io)
            return fail_with(EIO);
        count = shortened(count);
    }
    return __real_write(fd, buf, count);
}

// A failing close of a file written to may mean its data is lost (a
// network file system reports write-back errors there); Linux releases the
// descriptor all the same.
int __wrap_close(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    bool output = flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
    if (inject(FAULT_CLOSE, output ? "output" : nullptr)) {
        __real_close(fd);
        return fail_with(EIO);
    }
    return __real_close(fd);
}

off64_t __wrap_lseek64(int fd, off64_t offset, int whence)
{
    if (inject(FAULT_SEEK))
        return fail_with(EIO);
    return __real_lseek64(fd, offset, whence);
}

int __wrap__Z11fs_open_diriPKcb(int dir_fd, const char *name, bool search_only)
{
    if (inject(FAULT_OPEN_DIR))
        return fail_with(EIO);
    return __real__Z11fs_open_diriPKcb(dir_fd, name, search_only);
}

int __wrap__Z11fs_make_diriPKcj(int dir_fd, const char *name, uint32_t mode)
{
    if (inject(FAULT_MAKE_DIR))
        return fail_with(EIO);
    return __real__Z11fs_make_diriPKcj(dir_fd, name, mode);
}

int __wrap__Z14fs_create_fileiPKcj(int dir_fd, const char *name, uint32_t mode)
{
    if (inject(FAULT_CREATE_FILE))
        return fail_with(EIO);
    return __real__Z14fs_create_fileiPKcj(dir_fd, name, mode);
}

int __wrap__Z15fs_make_symlinkPKciS0_(const char *target, int dir_fd, const char *name)
{
    if (inject(FAULT_MAKE_SYMLINK))
        return fail_with(EIO);
    return __real__Z15fs_make_symlinkPKciS0_(target, dir_fd, name);
}

int __wrap__Z9fs_removeiPKc(int dir_fd, const char *name)
{
    if (inject(FAULT_REMOVE))
        return fail_with(EIO);
    return __real__Z9fs_removeiPKc(dir_fd, name);
}

int __wrap__Z12fs_status_atiPKcP10PathStatus(int dir_fd, const char *name, PathStatus *status)
{
    if (inject(FAULT_STATUS_AT))
        return fail_with(EIO);
    return __real__Z12fs_status_atiPKcP10PathStatus(dir_fd, name, status);
}

int __wrap__Z9fs_statusiP10PathStatus(int fd, PathStatus *status)
{
    if (inject(FAULT_STATUS))
        return fail_with(EIO);
    return __real__Z9fs_statusiP10PathStatus(fd, status);
}

int __wrap__Z11fs_set_modeij(int fd, uint32_t mode)
{
    if (inject(FAULT_SET_MODE))
        return fail_with(EIO);
    return __real__Z11fs_set_modeij(fd, mode);
}

int __wrap__Z12fs_set_timesiPK7timeval(int fd, const struct timeval times[2])
{
    if (inject(FAULT_SET_TIMES))
        return fail_with(EIO);
    return __real__Z12fs_set_timesiPK7timeval(fd, times);
}

int __wrap__Z16fs_set_mode_pathPKcj(const char *path, uint32_t mode)
{
    if (inject(FAULT_SET_MODE_PATH))
        return fail_with(EIO);
    return __real__Z16fs_set_mode_pathPKcj(path, mode);
}

int __wrap__Z9fs_renameiPKcS0_(int dir_fd, const char *from, const char *to)
{
    if (inject(FAULT_RENAME))
        return fail_with(EIO);
    return __real__Z9fs_renameiPKcS0_(dir_fd, from, to);
}

int __wrap__Z10fs_sync_fsi(int fd)
{
    if (inject(FAULT_SYNC))
        return fail_with(EIO);
    return __real__Z10fs_sync_fsi(fd);
}

int __wrap__Z12fs_read_linkiPKcPcj(int dir_fd, const char *name, char *target, uint32_t size)
{
    if (inject(FAULT_READ_LINK))
        return fail_with(EIO);
    return __real__Z12fs_read_linkiPKcPcj(dir_fd, name, target, size);
}

int __wrap__Z17fs_wait_writebacki(int fd)
{
    if (inject(FAULT_WAIT))
        return fail_with(EIO);
    return __real__Z17fs_wait_writebacki(fd);
}

bool __wrap__Z19fs_turned_read_onlyv()
{
    if (inject(FAULT_READ_ONLY))
        return true;
    return __real__Z19fs_turned_read_onlyv();
}
}
