// SPDX-License-Identifier: MIT
// The writer's shared steps on the output tree, below the queue and the
// making of entries: opening a parent, setting a mode through a
// descriptor, a link from the entry's bytes, the status of a name's
// parent, and the progress line.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extractor/console.h"
#include "extractor/platform.h"
#include "extractor/writer_calls.h"

constexpr uint32_t MODE_FILE_TYPE_BITS = 0xF000;
constexpr uint32_t MODE_FILE_TYPE_LINK = 0xA000;

// True when the entry carries a Unix st_mode in the attribute word.
bool has_unix_mode(uint32_t attrib)
{
    return attrib != ATTRIB_NONE && (attrib & ATTRIB_UNIX_MODE) != 0;
}

bool is_link_entry(const FileEntry *entry)
{
    return !entry->is_dir && has_unix_mode(entry->attrib) &&
           ((entry->attrib >> ATTRIB_MODE_SHIFT) & MODE_FILE_TYPE_BITS) == MODE_FILE_TYPE_LINK;
}

// The name through which /proc reaches an open descriptor: the prefix, up to
// ten digits and a NUL.
static const char PROC_FD_PREFIX[] = "/proc/self/fd/";
constexpr uint32_t PROC_FD_PATH_SIZE = sizeof PROC_FD_PREFIX + 10;

void print_entry_line(const char *prefix, const char *name, bool is_dir)
{
    console_print(prefix);
    console_print_name(name);
    if (is_dir)
        console_print("/");
}

static const char EXTRACTING[] = "Extracting ";

// An entry's progress line, ended as rc says. Not inlined: a queued
// entry's and one made at once share it.
__attribute__((noinline)) ResultCode entry_line(OutputState *state, const char *name, bool is_dir,
                                                       ResultCode rc, bool time_note)
{
    print_entry_line(EXTRACTING, name, is_dir);
    if (rc != RC_OK) {
        state->failure_shown = true;
        return rc;
    }
    if (time_note)
        print_error("can not set mtime");
    console_print("\n");
    return RC_OK;
}

void close_dir(int dir_fd)
{
    if (dir_fd != AT_FDCWD)
        close(dir_fd);
}

// A directory is opened for reading where its owner may read it, else for
// search alone, which is all that naming objects below it needs.
int open_parent(int dir_fd, const char *name)
{
    int fd = fs_open_dir(dir_fd, name, false);
    if (fd < 0 && fs_error() == EACCES)
        fd = fs_open_dir(dir_fd, name, true);
    return fd;
}

// fchmod, or for a descriptor opened for search alone, which fchmod
// refuses, chmod of the name /proc gives that descriptor: it leads to the
// open object itself, so nothing renamed or linked into its place meanwhile
// can redirect it. That holds only for the kernel's /proc: anything else
// mounted there (links to other objects, say) is not used. Without it this
// fails as fchmod did.
int set_mode(int fd, uint32_t mode)
{
    if (fs_set_mode(fd, mode) == 0)
        return 0;
    if (fs_error() != EBADF || !fs_is_procfs(PROC_FD_PREFIX))
        return -1;
    char path[PROC_FD_PATH_SIZE];
    char *p = path;
    for (const char *c = PROC_FD_PREFIX; *c != '\0'; c++)
        *p++ = *c;
    format_decimal(p, (uint32_t)fd, 0);
    return fs_set_mode_path(path, mode);
}

// symlinkat with the entry's bytes as target, terminated in place in the
// spare byte behind them; the byte is put back before returning.
int symlink_from_bytes(uint8_t *bytes, uint32_t size, int dir_fd, const char *name)
{
    if (bytes == nullptr)
        return fs_make_symlink("", dir_fd, name);
    uint8_t saved = bytes[size];
    bytes[size] = 0;
    int result = fs_make_symlink((const char *)bytes, dir_fd, name);
    bytes[size] = saved;
    return result;
}

// The status of what is in the place of the directory that name's last
// component is to go in, its link not followed (the working directory for a
// name without "/"); the name is cut at its last "/" for the look-up and
// made whole again.
int parent_status(char *name, PathStatus *status)
{
    char *slash = nullptr;
    for (char *p = name; *p != 0; p++) {
        if (*p == '/')
            slash = p;
    }
    if (slash == nullptr)
        return fs_status(AT_FDCWD, status);
    *slash = 0;
    int result = fs_status_at(AT_FDCWD, name, status);
    *slash = '/';
    return result;
}
