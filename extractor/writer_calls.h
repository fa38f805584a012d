// SPDX-License-Identifier: MIT
// The writer's shared steps on the output tree (writer_calls.cpp), below
// its other units; nothing outside the writer includes it.
#pragma once

#include <stdint.h>

#include "extractor/output_writer.h"
#include "extractor/platform.h"

constexpr uint32_t MODE_PERMISSION_BITS = 07777;
constexpr uint32_t MODE_OWNER_WRITE = 0200;
constexpr uint32_t MODE_NEW_FILE = 0600;         // until written; the system takes the umask off
constexpr uint32_t MODE_UNCHANGED = 0xFFFFFFFF;  // no permission bits: nothing to give back

constexpr uint32_t ATTRIB_MODE_SHIFT = 16;

// True when the entry carries a Unix st_mode in the attribute word.
bool has_unix_mode(uint32_t attrib);
// A symbolic link: not a directory, with a Unix mode of a link's type.
bool is_link_entry(const FileEntry *entry);
// The code the entry's kind fails with where its parent cannot be entered.
inline ResultCode parent_error(const FileEntry *entry)
{
    return entry->is_dir ? RC_MKDIR : is_link_entry(entry) ? RC_SYMLINK : RC_OPEN_OUTPUT;
}

// The directory an entry is made in, and what the writer changed on it.
struct EntryParent {
    int fd;               // AT_FDCWD for the working directory until it needs a descriptor of its own
    uint32_t saved_mode;  // permission bits before the owner-write bit was added, else MODE_UNCHANGED
    bool new_name;        // a new name made beside its place: the parent is not made writable for it
};

// An entry's progress line, ended as rc says ("can not set mtime" first
// with time_note); a failure marks the line shown.
ResultCode entry_line(OutputState *state, const char *name, bool is_dir, ResultCode rc, bool time_note);
void close_dir(int dir_fd);
// openat of a directory for reading, or for search alone where it cannot
// be read.
int open_parent(int dir_fd, const char *name);
// fchmod, through /proc for a descriptor opened for search alone.
int set_mode(int fd, uint32_t mode);
// symlinkat with the entry's bytes as target, terminated in the spare byte.
int symlink_from_bytes(uint8_t *bytes, uint32_t size, int dir_fd, const char *name);
// The status of the object in the place of name's parent, link not followed.
int parent_status(char *name, PathStatus *status);
