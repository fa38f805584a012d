// Reading a streams-info section: pack info, coders info, substreams info.
#pragma once

#include <stdint.h>

#include "archive/database.h"
#include "archive/header_cursor.h"
#include "archive/result_code.h"

// The cursor stands just behind the id that opened the section. The caller
// clears tables, *num_substreams and the three slots beforehand and releases
// whatever they hold afterwards, also on failure. A section met twice is
// RC_ERROR_ARCHIVE.
[[nodiscard]] ResultCode read_streams_info(HeaderCursor *cursor, uint64_t *pack_pos, ArchiveTables *tables,
                                           uint32_t *num_substreams, uint64_t **substream_sizes,
                                           uint8_t **substream_crc_defined, uint32_t **substream_crcs);
