// SPDX-License-Identifier: MIT
// Locating an archive in a file and opening it into a database.
#pragma once

#include <stdint.h>

#include "archive/archive_stream.h"
#include "archive/database.h"
#include "archive/result_code.h"

constexpr uint32_t SIGNATURE_SCAN_LIMIT = 0x1FFFFF;

// The stream stands at file offset 0 with an empty buffer. The database is
// cleared first, so archive_free is safe after any outcome.
[[nodiscard]] ResultCode archive_open(ArchiveDatabase *db, ArchiveStream *stream);
