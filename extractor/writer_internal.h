// SPDX-License-Identifier: MIT
// What the writer's units share among themselves (writer_entries.cpp,
// writer_queue.cpp, writer_plan.cpp, writer_flush.cpp); nothing outside
// the writer includes it. The rules they follow are in docs/writing.md.
#pragma once

#include <stdint.h>

#include "extractor/output_writer.h"
#include "extractor/platform.h"

constexpr uint32_t MODE_PERMISSION_BITS = 07777;
constexpr uint32_t MODE_OWNER_WRITE = 0200;
constexpr uint32_t MODE_NEW_FILE = 0600;         // until written; the system takes the umask off
constexpr uint32_t MODE_UNCHANGED = 0xFFFFFFFF;  // no permission bits: nothing to give back

// The directory an entry is made in, and what the writer changed on it.
struct EntryParent {
    int fd;               // AT_FDCWD for the working directory until it needs a descriptor of its own
    uint32_t saved_mode;  // permission bits before the owner-write bit was added, else MODE_UNCHANGED
    bool new_name;        // a new name made beside its place: the parent is not made writable for it
};

// writer_entries.cpp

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

// writer_queue.cpp

// The run's temporary names and the parents it made writable: the first
// that comes into being takes the signal hold, the last that goes releases
// it (docs/writing.md lists the signals).
void object_made();
void object_gone();

// Adds the owner-write bit to the parent for the entry (its mode kept to
// be given back); false when it cannot be made writable.
bool make_dir_writable(EntryParent *parent);

// Gives a parent made writable its mode back; false when that failed.
// Inlined: at each caller the test of a saved mode takes fewer bytes than a
// call.
__attribute__((always_inline)) inline bool give_mode_back(EntryParent *parent)
{
    if (parent->saved_mode == MODE_UNCHANGED)
        return true;
    bool ok = set_mode(parent->fd, parent->saved_mode) == 0;
    parent->saved_mode = MODE_UNCHANGED;
    object_gone();
    return ok;
}

// The queue's next entry, where a replacement is made ready before it is
// queued: the queue is never left full.
inline QueuedReplacement *next_slot(OutputState *state) { return &state->queue.entries[state->queue.count]; }

// Makes the entry's object under a fresh temporary name in the parent: a
// link (result 0) or a new owner-only file (its descriptor), noted in slot;
// -1 when it cannot be made or known.
int make_beside(EntryParent *parent, QueuedReplacement *slot, bool link, uint8_t *bytes, uint32_t size);
// Removes a temporary name whose replacement failed or was dropped.
void drop_temp(int dir_fd, const char *temp);
// Queues the complete replacement made in next_slot (target: a link's,
// else null); it takes over the parent's descriptor and saved mode.
[[nodiscard]] ResultCode queue_replacement(OutputState *state, EntryParent *parent, const char *name,
                                           const char *last, int file_fd, uint32_t size, bool time_note,
                                           const char *target);
