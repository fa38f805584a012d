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
// exists on the way (the working directory to begin with), *status the
// name's own when *exists. An archive entry cannot turn what exists into a
// directory or take a directory away, so what this refuses fails in the
// run too.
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

// A file or link name the plan has seen, so that a name repeated in the
// archive frees what its earlier entry made, not the old object again.
struct PlannedName {
    uint32_t hash;    // of its UTF-8 text
    uint32_t index;   // the entry that last made it
    uint64_t bytes;   // the storage that entry's object takes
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

// The room the update takes at its peak, entry by entry in archive order
// (docs/writing.md, "Room"): each replacement needs its new blocks beside
// its old object until its rename.
struct RoomCount {
    int64_t growth;   // bytes taken so far, less those given back
    int64_t peak;     // the most growth + a file's new blocks reached
    int64_t inodes;   // inodes taken so far, less those given back
    int64_t inode_peak;
    uint64_t block_size;
    uint32_t here_dev;
    uint32_t seen;    // names in names[]
    PlannedName *names;
};

static void count_room(RoomCount *room, const ArchiveDatabase *db, uint32_t i, const char *name,
                       const PathStatus *parent, const PathStatus *status, bool exists)
{
    const FileEntry *entry = &db->tables.files[i];
    // Names on another file system below the working directory take
    // nothing from this one.
    if (parent->dev != room->here_dev)
        return;
    if (entry->is_dir) {
        if (!exists && ++room->inodes > room->inode_peak)
            room->inode_peak = room->inodes;
        return;
    }
    // A non-empty file takes its last partial block whole; a link's target
    // takes storage only where it fills whole blocks.
    uint64_t mask = room->block_size - 1;
    uint64_t bytes = is_link_entry(entry) ? entry->size & ~mask : (entry->size + mask) & ~mask;
    int64_t freed = 0;
    bool inode_freed = false;
    uint32_t hash = name_hash(name);
    PlannedName *seen = nullptr;
    for (uint32_t k = 0; k < room->seen && seen == nullptr; k++) {
        if (room->names[k].hash == hash && same_name(db, room->names[k].index, i))
            seen = &room->names[k];
    }
    if (seen != nullptr) {
        freed = (int64_t)seen->bytes;
        inode_freed = true;
    } else {
        seen = &room->names[room->seen++];
        seen->hash = hash;
        // Only an old object of this file system, and one with no other
        // name, gives its storage back once replaced.
        if (exists && !S_ISDIR(status->mode) && status->links == 1 && status->dev == room->here_dev) {
            freed = (int64_t)status->bytes;
            inode_freed = true;
        }
    }
    seen->index = i;
    seen->bytes = bytes;
    int64_t at_peak = room->growth + (int64_t)bytes;
    if (at_peak > room->peak)
        room->peak = at_peak;
    room->growth = at_peak - freed;
    if (++room->inodes > room->inode_peak)
        room->inode_peak = room->inodes;
    room->inodes -= inode_freed;
}

ResultCode plan_run(OutputState *state, const ArchiveDatabase *db, NameBuffer *names, bool overwrite)
{
    const ArchiveTables *tables = &db->tables;
    FreeSpace space;
    PathStatus here;
    bool measured = fs_free_space(&space) == 0 && fs_status(AT_FDCWD, &here) == 0;
    RoomCount room = {0, 0, 0, 0, space.block_size, here.dev, 0, nullptr};
    uint32_t bytes;
    if (!mem_table_size(tables->num_files, sizeof(PlannedName), &bytes))
        return RC_ERROR_MEM;
    room.names = (PlannedName *)mem_alloc(bytes);
    if (bytes != 0 && room.names == nullptr)
        return RC_ERROR_MEM;
    ResultCode rc = RC_OK;
    for (uint32_t i = 0; i < tables->num_files && rc == RC_OK; i++) {
        const FileEntry *entry = &tables->files[i];
        rc = convert_name(db, i, names);
        if (rc != RC_OK)
            break;
        // In the order the run meets them at the entry: its folder's
        // coders, then its name, then what is in its way.
        int32_t f = db->file_to_folder[i];
        uint32_t probs;
        if (f >= 0 && !entry->is_dir)
            rc = folder_check_coders(&tables->folders[f], &probs);
        if (rc == RC_OK)
            rc = check_name_safe(names->name_buf);
        PathStatus parent = here;
        PathStatus status;
        bool exists;
        if (rc == RC_OK)
            rc = plan_entry(names->name_buf, entry, overwrite, &parent, &status, &exists);
        if (rc != RC_OK)
            rc = refuse_entry(state, names->name_buf, entry->is_dir != 0, rc);
        else if (measured)
            count_room(&room, db, i, names->name_buf, &parent, &status, exists);
    }
    mem_free(room.names);
    if (rc == RC_OK && measured && ((uint64_t)room.peak > space.bytes || (uint64_t)room.inode_peak > space.inodes))
        rc = RC_ERROR_WRITE;
    return rc;
}
