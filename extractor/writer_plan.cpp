// SPDX-License-Identifier: MIT
// The plan of a run of x: what it can check before the first entry is
// made, so that an update that cannot be carried out changes nothing
// (docs/writing.md).

#include <fcntl.h>
#include <sys/stat.h>

#include "extractor/file_names.h"
#include "extractor/platform.h"
#include "extractor/writer_calls.h"

// The update's need is counted in bytes: each file's whole blocks (its
// last partial block may share storage or live in the inode), against the
// storage of the old file a name holds when that is its only name (freed
// once replaced; with other names it stays and its new file takes an inode
// more), and one inode for each name that is new.
ResultCode check_room(const ArchiveDatabase *db, NameBuffer *names)
{
    FreeSpace space;
    PathStatus here;
    if (fs_free_space(&space) != 0 || fs_status(AT_FDCWD, &here) != 0)
        return RC_OK;
    uint64_t block_mask = ~(space.block_size - 1);
    uint64_t need = 0;
    uint64_t freed = 0;
    uint32_t inodes = 0;
    for (uint32_t i = 0; i < db->tables.num_files; i++) {
        const FileEntry *entry = &db->tables.files[i];
        if (convert_name(db, i, names) != RC_OK || check_name_safe(names->name_buf) != RC_OK)
            continue;
        PathStatus status;
        bool exists = fs_status_at(AT_FDCWD, names->name_buf, &status) == 0;
        // A name whose directory is still to be made is made here.
        if (!exists && parent_status(names->name_buf, &status) != 0)
            status.dev = here.dev;
        if (status.dev != here.dev)
            continue;
        if (!entry->is_dir)
            need += entry->size & block_mask;
        if (!exists || (!S_ISDIR(status.mode) && status.links > 1))
            inodes++;
        else if (!S_ISDIR(status.mode))
            freed += status.bytes;
    }
    if (need > space.bytes + freed || inodes > space.inodes)
        return RC_ERROR_WRITE;
    return RC_OK;
}
