// SPDX-License-Identifier: MIT
// Release operations of the archive records and the folder output size.
#include "archive/database.h"

#include "archive/memory.h"

// The final output is the one output stream that no bind pair consumes; of
// several, the highest-numbered.
uint64_t folder_unpack_size(const Folder *folder)
{
    // For two coders with one output each and a bind pair whose out_index is 0, num_out is 2,
    // output 1 has no match, and unpack_sizes[1] is the result.
    uint32_t num_out = 0;
    for (uint32_t c = 0; c < folder->num_coders; c++)
        num_out += folder->coders[c].num_out_streams;
    for (uint32_t i = num_out; i-- > 0;) {
        uint32_t p = 0;
        while (p < folder->num_bind_pairs && folder->bind_pairs[p].out_index != i)
            p++;
        if (p == folder->num_bind_pairs)
            return folder->unpack_sizes[i];
    }
    // Reached when the folder has no outputs or when bind pairs consume them all.
    return 0;
}

// Out of line: inlined into archive_tables_free it costs 8 bytes on the device.
__attribute__((noinline)) void folder_free(Folder *folder)
{
    if (folder->coders != nullptr) {
        for (uint32_t c = 0; c < folder->num_coders; c++)
            mem_free(folder->coders[c].props);
    }
    mem_free(folder->coders);
    mem_free(folder->bind_pairs);
    mem_free(folder->packed_streams);
    mem_free(folder->unpack_sizes);
    *folder = Folder{};
}

void archive_tables_free(ArchiveTables *tables)
{
    // Each folder owns tables of its own, which must be released while the folders array still
    // exists.
    if (tables->folders != nullptr) {
        for (uint32_t f = 0; f < tables->num_folders; f++)
            folder_free(&tables->folders[f]);
    }
    mem_free(tables->pack_sizes);
    mem_free(tables->pack_crcs_defined);
    mem_free(tables->pack_crcs);
    mem_free(tables->folders);
    mem_free(tables->files);
    *tables = ArchiveTables{};
}

void archive_free(ArchiveDatabase *db)
{
    mem_free(db->folder_first_pack_stream);
    mem_free(db->pack_stream_offsets);
    mem_free(db->folder_first_file);
    mem_free(db->file_to_folder);
    mem_free(db->name_offsets);
    mem_free(db->header_buffer);
    archive_tables_free(&db->tables);
    db->folder_first_pack_stream = nullptr;
    db->pack_stream_offsets = nullptr;
    db->folder_first_file = nullptr;
    db->file_to_folder = nullptr;
    db->name_offsets = nullptr;
    // The names lie inside header_buffer, so this pointer is dropped along with that block and
    // never released itself.
    db->names_utf16 = nullptr;
    db->header_buffer = nullptr;
}
