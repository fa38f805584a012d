// SPDX-License-Identifier: MIT
// Creating the output tree below the working directory: directories,
// regular files and symbolic links, never through an existing link.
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

// Replacements written under their temporary names and waiting to be
// renamed over their names: one flush of the file system makes the data of
// all of them reach storage, then they are renamed in archive order.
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

// Run state of the writer, owned by the run driver.
struct OutputState {
    int32_t saved_umask;   // -1 until first needed, then the process mask
    TimeOfDay start_time;  // taken once per run, before the first entry
    bool failure_shown;    // the progress line of the entry that failed is out
    bool wrote;            // an entry was made: the run ends with a flush
    bool flush_all;        // on a file system other than the working directory's too: with sync
    uint32_t here_dev;     // the working directory's
    ReplacementQueue queue;
};

// Sets up the state for one run: umask unknown, nothing queued or written.
void output_begin(OutputState *state, TimeOfDay start_time);

// Makes one entry under x and prints its progress line ("Extracting " and
// the name, "/" for a directory, then "\n"); a replacement is queued and its
// line waits until it is renamed into place. On failure the line of the
// entry that failed is printed without its line feed (the error message
// ends it): this entry's, or that of a queued one whose placing failed, in
// which case the later queued ones are dropped and their old objects stay.
// name: vetted UTF-8 name (modified in place while parents are probed,
// whole again on return); bytes/size: the entry's data inside the folder
// buffer, which has one spare byte behind it (bytes is null when there is
// no buffer). A time that cannot be set prints "can not set mtime" after
// the line and is no failure. An entry that meets a full file system, a
// quota or the descriptor limit while replacements wait is made once more
// after they are put in place, as it would have been with none waiting.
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

// Under x, before the first entry is made: RC_ERROR_WRITE when the update
// cannot fit on the working directory's file system even made an entry at
// a time, that is when the files' whole blocks, less the storage of the
// old files their names hold, exceed the bytes free, or its new names the
// inodes free. Only what certainly has to fit is counted (directories made
// on the way, a file system's own bookkeeping, quotas not), so that an
// update that fits is never refused; names on other file systems below
// the working directory are not counted. names is the run's name buffer.
[[nodiscard]] ResultCode check_room(const ArchiveDatabase *db, NameBuffer *names);

// The end of a run of x: the queued replacements put in place, then, when
// anything was made, the working directory's file system flushed (syncfs),
// or every file system (sync) when entries were made on others too or the
// working directory cannot be opened, so that everything the run made is
// on storage before it reports success. RC_ERROR_WRITE when syncfs
// reports a failed write-back.
[[nodiscard]] ResultCode finish_output(OutputState *state);
