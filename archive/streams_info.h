// SPDX-License-Identifier: MIT
// Reading a streams-info section: pack info, coders info, substreams info.
#pragma once

#include <stdint.h>

#include "archive/database.h"
#include "archive/header_cursor.h"
#include "archive/result_code.h"

// A table each of whose entries takes at least one header byte cannot have
// more entries than the header has bytes left. Counts reach 0x3FFFFFF, so a
// header of a few bytes could otherwise claim a table of gigabytes, which
// would be allocated and cleared before its first entry is found missing.
[[nodiscard]] inline ResultCode check_count_fits_header(const HeaderCursor *cursor, uint64_t count)
{
    return count > cursor->avail ? RC_ERROR_ARCHIVE : RC_OK;
}

// The cursor stands just behind the id that opened the section. The caller
// clears tables, *num_substreams and the three slots beforehand and releases
// whatever they hold afterwards, also on failure. A section met twice is
// RC_ERROR_ARCHIVE.
[[nodiscard]] ResultCode read_streams_info(HeaderCursor *cursor, uint64_t *pack_pos, ArchiveTables *tables,
                                           uint32_t *num_substreams, uint64_t **substream_sizes,
                                           uint8_t **substream_crc_defined, uint32_t **substream_crcs);
