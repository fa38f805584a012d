// SPDX-License-Identifier: MIT
// The plan of a run of x: one walk over the archive before the first entry
// is made, refusing what the run would refuse at an entry and what cannot
// fit, so that an update that cannot be carried out changes nothing
// (docs/writing.md, "Before the first entry").

#include <fcntl.h>
#include <sys/stat.h>

#include "archive/memory.h"
#include "extract/folder_decoder.h"
#include "extractor/file_names.h"
#include "extractor/platform.h"
#include "extractor/writer_calls.h"

// What exists in the entry's way, looked up as the writer will walk it:
// each parent by its name (the walk stops at the first that is missing, as
// everything below it is made by the run), then the name itself. The code
// is the one the entry would fail with; *parent_dev is the device of the
// last directory that exists on the way, *status the name's own when
// *exists. An entry cannot
// turn what exists into a directory or take a directory away, so what this
// refuses fails in the run too.
static ResultCode plan_entry(char *name, const FileEntry *entry, bool overwrite, uint32_t *parent_dev,
                             PathStatus *status, bool *exists)
{
    *exists = false;
    for (char *p = name; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        int missing = fs_status_at(AT_FDCWD, name, status);
        *p = '/';
        if (missing != 0)
            return RC_OK;
        if (S_ISLNK(status->mode))
            return RC_UNSAFE_NAME;
        if (!S_ISDIR(status->mode))
            return parent_error(entry);
        *parent_dev = status->dev;
    }
    if (fs_status_at(AT_FDCWD, name, status) != 0)
        return RC_OK;
    *exists = true;
    bool dir = S_ISDIR(status->mode);
    if (entry->is_dir)
        return dir ? RC_OK : S_ISLNK(status->mode) ? RC_UNSAFE_NAME : RC_MKDIR;
    if (!overwrite)
        return RC_OUTPUT_EXISTS;
    return dir ? parent_error(entry) : RC_OK;
}

// A file or link name the plan has seen: a name that comes again in the
// archive replaces what its earlier entry made, so it gives back that
// entry's storage, not the old object's a second time. They are kept in an
// open-addressed table of twice the entries or more, found by a 64-bit hash
// of their text (two 32-bit ones of different kinds, which two names of
// one archive share by a chance far below one in a billion), so that the
// walk stays linear and keeps no copy of the names.
struct PlannedName {
    uint64_t hash;
    uint32_t taken;  // 1 for a slot in use, 0 for a free one
    uint64_t bytes;  // the storage the name's latest entry takes
};
// The table's size per slot, which tools/quelmar_pack.py counts in the RAM
// an installer needs.
constexpr uint32_t PLAN_NAME_SIZE = 24;
static_assert(sizeof(PlannedName) == PLAN_NAME_SIZE);

static uint64_t name_hash(const char *name)
{
    uint32_t a = 0;
    uint32_t b = 2166136261u;
    while (*name != '\0') {
        uint8_t c = (uint8_t)*name++;
        a = a * 31 + c;
        b = (b ^ c) * 16777619u;
    }
    return (uint64_t)a << 32 | b;
}

ResultCode plan_run(OutputState *state, const ArchiveDatabase *db, NameBuffer *names, bool overwrite)
{
    const ArchiveTables *tables = &db->tables;
    FreeSpace space;
    bool measured = fs_free_space(&space) == 0;
    uint32_t here_dev = state->here_dev;
    uint32_t slots = 1;
    while (slots < 2 * tables->num_files)
        slots *= 2;
    uint32_t bytes;
    if (!mem_table_size(slots, PLAN_NAME_SIZE, &bytes))
        return RC_ERROR_MEM;
    PlannedName *seen = (PlannedName *)mem_alloc(bytes);
    if (seen == nullptr)
        return RC_ERROR_MEM;
    for (uint32_t k = 0; k < slots; k++)
        seen[k].taken = 0;
    // The room at the update's peak, in archive order (docs/writing.md,
    // "Room"): a replacement needs its new blocks beside its old object
    // until its rename.
    uint64_t mask = space.block_size - 1;
    int64_t growth = 0;
    int64_t peak = 0;
    uint32_t inodes = 0;
    // The header's own sizes first: the files of a folder come one after
    // another from its first and must fit in its output, the sum never
    // wrapping.
    uint32_t left = 0;  // below 2^32: the folder's block was had
    ResultCode rc = RC_OK;
    for (uint32_t i = 0; i < tables->num_files && rc == RC_OK; i++) {
        const FileEntry *entry = &tables->files[i];
        rc = convert_name(db, i, names);
        if (rc != RC_OK)
            break;
        // In the order the run meets them at the entry: its folder, its
        // name, what is in its way.
        int32_t f = db->file_to_folder[i];
        if (f >= 0) {
            if (i == db->folder_first_file[f])
                left = (uint32_t)folder_unpack_size(&tables->folders[f]);
            if (entry->size > left)
                rc = RC_ERROR_FILE_RANGE;
            left -= (uint32_t)entry->size;
            if (rc == RC_OK && folder_prob_count(&tables->folders[f]) == FOLDER_UNSUPPORTED)
                rc = RC_ERROR_UNSUPPORTED;
        }
        if (rc == RC_OK)
            rc = check_name_safe(names->name_buf);
        uint32_t parent_dev = here_dev;
        PathStatus status;
        bool exists;
        if (rc == RC_OK)
            rc = plan_entry(names->name_buf, entry, overwrite, &parent_dev, &status, &exists);
        if (rc != RC_OK) {
            // Nothing waits yet: the entry's line, then the message.
            rc = entry_line(state, names->name_buf, entry->is_dir != 0, rc, false);
            break;
        }
        // Names on another file system below the working directory take
        // nothing from this one.
        if (!measured || parent_dev != here_dev)
            continue;
        if (entry->is_dir) {
            inodes += !exists;
            continue;
        }
        // The name's earlier entry, if any, or the free slot for it.
        uint64_t hash = name_hash(names->name_buf);
        PlannedName *name;
        for (uint32_t k = (uint32_t)hash;; k++) {
            name = &seen[k & (slots - 1)];
            if (name->taken == 0 || name->hash == hash)
                break;
        }
        uint64_t freed = name->bytes;
        if (name->taken == 0) {
            // Only an old file of this file system with no other name gives
            // its storage and its inode back once replaced.
            bool sole = exists && status.links == 1 && status.dev == here_dev;
            freed = sole ? status.bytes : 0;
            inodes += !sole;
            name->hash = hash;
            name->taken = 1;
        }
        // A non-empty file takes its last block whole; a link's target
        // takes a block of its own only when it is long, and is not counted.
        name->bytes = is_link_entry(entry) ? 0 : (entry->size + mask) & ~mask;
        growth += name->bytes;
        if (growth > peak)
            peak = growth;
        growth -= freed;
    }
    mem_free(seen);
    if (rc == RC_OK && measured && ((uint64_t)peak > space.bytes || inodes > space.inodes))
        rc = RC_ERROR_WRITE;
    return rc;
}
