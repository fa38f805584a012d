// SPDX-License-Identifier: MIT
// Parsing a plain header into the database.
#pragma once

#include "archive/database.h"
#include "archive/header_cursor.h"
#include "archive/result_code.h"

// The database is cleared except start_pos; the cursor stands just behind
// PROP_HEADER. On failure the tables built so far stay for archive_free.
[[nodiscard]] ResultCode parse_header(ArchiveDatabase *db, HeaderCursor *cursor);
