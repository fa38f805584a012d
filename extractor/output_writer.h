// SPDX-License-Identifier: MIT
// Creating the output tree of x below the working directory: directories,
// regular files and symbolic links, never through an existing link. The
// writer's units: writer_plan.cpp (what the run checks before the first
// write), writer_entries.cpp (making each entry), writer_queue.cpp (the
// replacement queue and the signal hold), writer_flush.cpp (the closing
// flush). The rules they follow are in docs/writing.md.
//
// The life of a replaced entry (with -y, a taken name; while replacements
// wait, a new name in an existing directory too):
//
//     MADE     made and written under a temporary name beside its name
//     WAITING  queued, its descriptors held, its old object untouched
//     STORED   its batch's data on storage, write-back errors read
//     PLACED   renamed over its name, checked to be the object written,
//              its progress line printed
//     DROPPED  its temporary name removed, the old object as it was
//
//     MADE -> WAITING -> STORED -> PLACED
//     MADE -> DROPPED                      (the write failed)
//     WAITING -> DROPPED                   (an earlier one of its batch failed)
//     STORED -> DROPPED                    (a write-back or its rename failed)
//
// From MADE until PLACED or DROPPED the signal hold is taken.
#pragma once

#include <stdint.h>

#include "archive/database.h"
#include "archive/result_code.h"
#include "extractor/file_names.h"

struct TimeOfDay {
    int64_t seconds;
    uint32_t microseconds;
};

// The temporary name of a replacement: ".quelmar.", two letters for each
// of eight random bytes, a NUL.
constexpr uint32_t TEMP_NAME_SIZE = 26;

// The batch: replacements waiting under their temporary names.
constexpr uint32_t QUEUE_MAX_ENTRIES = 256;
constexpr uint32_t QUEUE_MAX_BYTES = 8u << 20;  // their data; a larger file waits alone
constexpr uint32_t QUEUE_NAME_BYTES = 16384;    // their names, for the progress lines

struct QueuedReplacement {
    const char *name;     // the whole name (in the queue's names, or the caller's while it waits alone)
    const char *last;     // its last component, named in dir_fd
    const char *target;   // a link's target (in the queue's names, or the caller's), target_size bytes
    uint32_t target_size;
    int dir_fd;           // the parent, held open; AT_FDCWD for the working directory
    int file_fd;          // a file's descriptor, held until its data is on storage; -1 for a link
    uint32_t saved_mode;  // the parent's mode to give back once renamed, or all ones
    bool time_note;       // "can not set mtime" follows its progress line
    uint32_t dev;         // the object written
    uint64_t ino;
    char temp[TEMP_NAME_SIZE];
};

struct ReplacementQueue {
    uint32_t count;
    uint32_t bytes;
    uint32_t names_used;
    QueuedReplacement entries[QUEUE_MAX_ENTRIES];
    char names[QUEUE_NAME_BYTES];
};

// New files made in place whose write-back the run has not waited for yet:
// their descriptors, oldest first from pending_first (a ring).
constexpr uint32_t PENDING_MAX = 16;

// Run state of the writer, owned by the run driver.
struct OutputState {
    int32_t saved_umask;   // -1 until first needed, then the process mask
    TimeOfDay start_time;  // taken once per run, before the first entry
    bool failure_shown;    // the progress line of the entry that failed is out
    bool wrote;            // an entry was made: the run ends with a flush
    bool flush_all;        // on a file system other than the working directory's too: with sync
    uint32_t here_dev;     // the working directory's
    bool retrying;         // the entry is made once more, on its own
    uint32_t pending_first;
    uint32_t pending_count;
    int pending[PENDING_MAX];
    ReplacementQueue queue;
};

// Sets up the state for one run: umask unknown, nothing queued or written.
void output_begin(OutputState *state, TimeOfDay start_time);

// Makes one entry under x and prints its progress line ("Extracting " and
// the name, "/" for a directory, then "\n"); a queued entry's line waits
// until it is placed. On failure the line of the entry that failed (this
// one, or a queued one) is printed without its line feed. name: vetted
// UTF-8 name (cut in place while parents are opened, whole again on
// return); bytes/size: the entry's data inside the folder buffer, which
// has one spare byte behind it (bytes is null when there is no buffer).
[[nodiscard]] ResultCode write_entry(OutputState *state, char *name, const FileEntry *entry, uint8_t *bytes,
                                     uint32_t size, bool overwrite);

// An entry the run driver refuses with rc before it reaches the writer:
// the queued replacements are put in place first, then the entry's line is
// printed without its line feed. Returns rc, or the code of a queued
// replacement that failed.
[[nodiscard]] ResultCode refuse_entry(OutputState *state, const char *name, bool is_dir, ResultCode rc);

// prefix, then the name with its control characters shown as "?", then "/"
// for a directory: an entry's progress line up to its line feed.
void print_entry_line(const char *prefix, const char *name, bool is_dir);

// Puts every queued replacement in place, in order, printing their lines:
// at the end of the run and before anything else is reported. Returns 0 or
// the code of the first that failed (its line printed without line feed).
[[nodiscard]] ResultCode settle_replacements(OutputState *state);

// Under x, before the first entry is made: every entry's name, its
// folder's coders and what is in its way, with the code the entry would
// fail with (its line printed without line feed, as refuse_entry does);
// then RC_ERROR_WRITE when the update cannot fit on the working directory's
// file system even made an entry at a time (docs/writing.md, "Room").
// names is the run's name buffer.
[[nodiscard]] ResultCode plan_run(OutputState *state, const ArchiveDatabase *db, NameBuffer *names,
                                  bool overwrite);

// Keeps a new file's descriptor until its write-back is waited for; the
// oldest kept is waited for and closed when PENDING_MAX are. RC_ERROR_WRITE
// when a write-back failed.
[[nodiscard]] ResultCode keep_new_file(OutputState *state, int fd);
// Waits for every kept new file and closes it.
[[nodiscard]] ResultCode wait_new_files(OutputState *state);

// The end of a run of x: the queued replacements put in place, then what
// the run made brought to storage and its errors read (docs/writing.md,
// "On storage when it says OK"). RC_ERROR_WRITE when a write-back or a
// flush failed, or the file system turned read-only.
[[nodiscard]] ResultCode finish_output(OutputState *state);
