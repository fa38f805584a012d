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
// is the one the entry would fail with; *parent is the last directory that
// exists on the way, *status the name's own when *exists. An entry cannot
// turn what exists into a directory or take a directory away, so what this
// refuses fails in the run too.
static ResultCode plan_entry(char *name, const FileEntry *entry, bool overwrite, PathStatus *parent,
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
        *parent = *status;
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
// entry's storage, not the old object's a second time.
struct PlannedName {
    uint32_t hash;   // of its UTF-8 text
    uint32_t index;  // an entry of that name
    uint64_t bytes;  // the storage its latest entry takes
};

static uint32_t name_hash(const char *name)
{
    uint32_t h = 0;
    while (*name != '\0')
        h = h * 31 + (uint8_t)*name++;
    return h;
}

static bool same_name(const ArchiveDatabase *db, uint32_t a, uint32_t b)
{
    const uint32_t *offsets = db->name_offsets;
    uint32_t count = offsets[a + 1] - offsets[a];
    if (count != offsets[b + 1] - offsets[b])
        return false;
    const uint8_t *x = db->names_utf16 + 2 * (uint64_t)offsets[a];
    const uint8_t *y = db->names_utf16 + 2 * (uint64_t)offsets[b];
    for (uint32_t k = 0; k < 2 * count; k++) {
        if (x[k] != y[k])
            return false;
    }
    return true;
}

ResultCode plan_run(OutputState *state, const ArchiveDatabase *db, NameBuffer *names, bool overwrite)
{
    const ArchiveTables *tables = &db->tables;
    FreeSpace space;
    PathStatus here;
    bool measured = fs_free_space(&space) == 0 && fs_status(AT_FDCWD, &here) == 0;
    uint32_t bytes;
    if (!mem_table_size(tables->num_files, sizeof(PlannedName), &bytes))
        return RC_ERROR_MEM;
    PlannedName *seen = (PlannedName *)mem_alloc(bytes);
    if (bytes != 0 && seen == nullptr)
        return RC_ERROR_MEM;
    // The room at the update's peak, in archive order (docs/writing.md,
    // "Room"): a replacement needs its new blocks beside its old object
    // until its rename.
    uint64_t mask = space.block_size - 1;
    int64_t growth = 0;
    int64_t peak = 0;
    uint32_t inodes = 0;
    uint32_t replaced = 0;
    uint32_t seen_count = 0;
    // The header's own sizes first: the files of a folder come one after
    // another and must fit in its output, the sum never wrapping.
    int32_t folder = -1;
    uint64_t left = 0;
    ResultCode rc = RC_OK;
    for (uint32_t i = 0; i < tables->num_files && rc == RC_OK; i++) {
        const FileEntry *entry = &tables->files[i];
        rc = convert_name(db, i, names);
        if (rc != RC_OK)
            break;
        // In the order the run meets them at the entry: its folder, its
        // name, what is in its way.
        int32_t f = db->file_to_folder[i];
        uint32_t probs;
        if (f >= 0) {
            if (f != folder)
                left = folder_unpack_size(&tables->folders[folder = f]);
            if (entry->size > left)
                rc = RC_ERROR_FILE_RANGE;
            left -= entry->size;
            if (rc == RC_OK)
                rc = folder_check_coders(&tables->folders[f], &probs);
        }
        if (rc == RC_OK)
            rc = check_name_safe(names->name_buf);
        PathStatus parent = here;
        PathStatus status;
        bool exists;
        if (rc == RC_OK)
            rc = plan_entry(names->name_buf, entry, overwrite, &parent, &status, &exists);
        if (rc != RC_OK) {
            rc = refuse_entry(state, names->name_buf, entry->is_dir != 0, rc);
            break;
        }
        // Names on another file system below the working directory take
        // nothing from this one.
        if (!measured || parent.dev != here.dev)
            continue;
        if (entry->is_dir) {
            inodes += !exists;
            continue;
        }
        // The name's earlier entry, if any (names are compared only where
        // their texts hash alike).
        uint32_t hash = name_hash(names->name_buf);
        PlannedName *name = seen;
        PlannedName *end = seen + seen_count;
        while (name < end && (name->hash != hash || !same_name(db, name->index, i)))
            name++;
        uint64_t freed = name->bytes;
        if (name == end) {
            // Only an old file of this file system with no other name gives
            // its storage and its inode back once replaced.
            bool sole = exists && status.links == 1 && status.dev == here.dev;
            freed = sole ? status.bytes : 0;
            inodes += !sole;
            name->hash = hash;
            name->index = i;
            seen_count++;
        }
        replaced |= exists;
        // A non-empty file takes its last block whole; a link's target
        // takes a block of its own only when it is long, and is not counted.
        name->bytes = is_link_entry(entry) ? 0 : (entry->size + mask) & ~mask;
        growth += name->bytes;
        if (growth > peak)
            peak = growth;
        growth -= freed;
    }
    mem_free(seen);
    // One inode more for the replacement being made.
    if (rc == RC_OK && measured && ((uint64_t)peak > space.bytes || inodes + replaced > space.inodes))
        rc = RC_ERROR_WRITE;
    return rc;
}
