// SPDX-License-Identifier: MIT
// The few system entry points whose binding differs between the device's
// C library and the build machine's.
#pragma once

#include <stdint.h>
#include <sys/time.h>

struct PathStatus {
    uint32_t mode;  // st_mode of the object itself (links are not followed)
    uint32_t gid;   // its group
    uint32_t dev;   // device (the kernel's are 32 bits wide)
    uint64_t ino;   // and inode: which object it is
    uint32_t links; // names it has
    uint64_t bytes; // storage it takes (st_blocks, 512 bytes each)
};

// What the file system holding the working directory has free (statfs):
// bytes in blocks this process may take (the reserved ones too for root),
// and inodes (all ones where it does not count them, or has more).
struct FreeSpace {
    uint64_t block_size;
    uint64_t bytes;
    uint32_t inodes;
};

// Signals whose default action would end the run without a word: SIGPIPE
// when the reader of standard output has gone (installer | head), SIGXFSZ
// under a file-size limit. Ignored, the write fails instead: console text
// is lost as any failed console write is, and a file write becomes
// RC_ERROR_WRITE.
void ignore_write_signals();

// The error number (errno) of the platform call that failed last.
int fs_error();

// openat from the working directory, read-only: the archive, the random
// source.
int fs_open_read(const char *path);

// chdir: the directory the output tree is made in.
int fs_enter_dir(const char *path);

// The output tree. Every call names its object relative to a directory
// descriptor (AT_FDCWD for the working directory) and never follows a
// symbolic link in the last component. Each returns what its system call
// returns (a descriptor, 0, or -1 with errno set).
//
// fs_open_dir: openat read-only with O_DIRECTORY | O_NOFOLLOW; with
// search_only, O_PATH instead of read access (enough to name objects below
// it, for a directory its owner may search but not read).
int fs_open_dir(int dir_fd, const char *name, bool search_only);
int fs_make_dir(int dir_fd, const char *name, uint32_t mode);           // mkdirat
// openat, write-only, O_CREAT | O_EXCL | O_NOFOLLOW, large-file capable.
int fs_create_file(int dir_fd, const char *name, uint32_t mode);
int fs_make_symlink(const char *target, int dir_fd, const char *name);  // symlinkat
int fs_remove(int dir_fd, const char *name);                            // unlinkat, never a directory
int fs_status_at(int dir_fd, const char *name, PathStatus *status);     // fstatat, link not followed
// fstatat with AT_EMPTY_PATH: also a descriptor opened for search alone
// (fstat takes those only from Linux 3.6 on) and AT_FDCWD.
int fs_status(int fd, PathStatus *status);
int fs_set_mode(int fd, uint32_t mode);                                 // fchmod
// fchmodat from the working directory, following links: only for the
// names /proc gives open descriptors, which lead to the object itself.
int fs_set_mode_path(const char *path, uint32_t mode);
int fs_rename(int dir_fd, const char *from, const char *to);            // renameat within one directory
// syncfs: the data of every file on the file system that holds fd reaches
// storage (the device's C library predates the wrapper; the call is in 3.4).
int fs_sync_fs(int fd);
int fs_set_times(int fd, const struct timeval times[2]);                // futimes: access, modification
// readlinkat: the target's length (no NUL added), or -1.
int fs_read_link(int dir_fd, const char *name, char *target, uint32_t size);
void fs_sync_all();                                                     // sync: every file system
// The write-back of a file's data: started (sync_file_range with
// SYNC_FILE_RANGE_WRITE) as soon as its last byte is written, so that it
// overlaps what the run does next; waited for (WAIT_BEFORE | WRITE |
// WAIT_AFTER) before the file counts as on storage. The wait is how a
// failed write-back of that file is reported (-1 with EIO): Linux 3.4 tells
// it to fsync, fdatasync and this call on the file, and to no flush of the
// file system.
void fs_start_writeback(int fd);
int fs_wait_writeback(int fd);
int fs_sync_file(int fd);                                               // fsync
int fs_free_space(FreeSpace *space);
// True when the working directory's file system refuses writes as a
// read-only one (faccessat W_OK fails with EROFS): what ext4 turns into
// when its journal aborts. statfs does not show that on the device's
// kernel, and an fsync there returns 0 once it has happened.
bool fs_turned_read_only();

// True when path lies on the kernel's proc file system (statfs): for
// /proc/self/fd/, that its names lead to this process's open descriptors.
bool fs_is_procfs(const char *path);

// True when the process may keep a directory's set-group-ID bit through
// chmod: its group is the effective or a supplementary group. (The kernel
// also lets a process with CAP_FSETID keep it; that is not looked up, so
// such a process counts as an ordinary one.)
bool fs_in_group(uint32_t gid);

// The signal hold of the writer (docs/writing.md lists the signals it
// holds): begin blocks them, keeping the mask they were blocked from, end
// puts that mask back; blocked, they stay pending and take their default
// action once released. The writer pairs the two, never nesting them.
void hold_signals_begin();
void hold_signals_end();
