// SPDX-License-Identifier: MIT
// The replacement queue's side that the making of entries uses
// (writer_queue.cpp); nothing outside the writer includes it.
#pragma once

#include <stdint.h>

#include "extractor/output_writer.h"
#include "extractor/writer_calls.h"

// The run's temporary names and the parents it made writable: the first
// that comes into being begins the signal hold, the last that goes ends it.
void object_made();
void object_gone();

// Adds the owner-write bit to the parent for the entry (its mode kept to
// be given back); false when it cannot be made writable.
bool make_dir_writable(EntryParent *parent);

// Gives a parent made writable its mode back; false when that failed.
bool give_mode_back(EntryParent *parent);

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
