// SPDX-License-Identifier: MIT
// The parsed archive: pack streams, folders, file records, names and the
// index tables derived from them. Every table is one mem_alloc block owned
// by the record holding its address, null when it has no entries.
#pragma once

#include <stdint.h>

// FileEntry times count 100 ns ticks since 1601-01-01 00:00 UTC.
constexpr uint64_t TICKS_PER_SECOND = 10000000;
constexpr int64_t UNIX_EPOCH_OFFSET = 11644473600;  // seconds from 1601 to 1970

constexpr uint32_t ATTRIB_READ_ONLY = 0x1;
constexpr uint32_t ATTRIB_UNIX_MODE = 0x8000;   // bits 16..31 hold a Unix st_mode
constexpr uint32_t ATTRIB_NONE = 0xFFFFFFFF;    // the archive gives no attributes

struct CoderInfo {
    uint32_t num_in_streams;   // 0..32 (1 for a simple coder)
    uint32_t num_out_streams;  // 0..32 (1 for a simple coder)
    uint64_t method_id;        // id bytes read as a big-endian number
    uint8_t *props;            // property bytes, owned; null when none
    uint32_t props_size;
};

struct BindPair {
    uint32_t in_index;   // a coder input stream of the folder
    uint32_t out_index;  // the coder output stream that feeds it
};

struct Folder {
    CoderInfo *coders;            // owned
    BindPair *bind_pairs;         // owned; null when none
    uint32_t *packed_streams;     // per pack stream, the coder input it feeds; owned
    uint64_t *unpack_sizes;       // one per coder output stream, in coder order; owned
    uint32_t num_coders;          // 1..32
    uint32_t num_bind_pairs;      // total output streams minus 1
    uint32_t num_packed_streams;  // total input streams minus num_bind_pairs
    uint32_t unpack_crc_defined;  // 1 when unpack_crc is valid
    uint32_t unpack_crc;          // CRC-32 of the folder's final output
    uint32_t num_unpack_streams;  // files' data streams in the final output
};

struct FileEntry {
    uint64_t mtime;           // 100 ns ticks since 1601-01-01 UTC, when mtime_defined
    uint64_t size;            // 0 for an entry without data
    uint32_t crc;             // valid when crc_defined
    uint32_t attrib;          // as stored, or ATTRIB_NONE
    uint8_t has_stream;       // 1 when the entry has data in some folder
    uint8_t is_dir;
    uint8_t crc_defined;
    uint8_t mtime_defined;
};

struct ArchiveTables {
    uint64_t *pack_sizes;          // per pack stream; owned
    uint8_t *pack_crcs_defined;    // per pack stream; owned
    uint32_t *pack_crcs;           // per pack stream; owned
    Folder *folders;               // owned, each owning its tables
    FileEntry *files;              // owned
    uint32_t num_pack_streams;
    uint32_t num_folders;
    uint32_t num_files;
};

struct ArchiveDatabase {
    ArchiveTables tables;
    uint64_t start_pos;                  // file offset just behind the signature header
    uint64_t data_offset;                // file offset of the first pack stream
    uint32_t *folder_first_pack_stream;  // per folder; owned
    uint64_t *pack_stream_offsets;       // per pack stream, from data_offset; owned
    uint32_t *folder_first_file;         // per folder; owned
    int32_t *file_to_folder;             // per file, folder index or -1; owned
    uint32_t *name_offsets;              // num_files + 1 entries, in units; owned; may be null
    const uint8_t *names_utf16;          // UTF-16LE names inside header_buffer; not owned
    uint8_t *header_buffer;              // the final header, owned
};

// Size of the folder's final output: the highest-numbered unbound output stream.
uint64_t folder_unpack_size(const Folder *folder);

// Release operations clear what they release and accept cleared records.
void folder_free(Folder *folder);
void archive_tables_free(ArchiveTables *tables);
void archive_free(ArchiveDatabase *db);
