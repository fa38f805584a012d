// Creating the output tree below the working directory: directories,
// regular files and symbolic links, never through an existing link.
#pragma once

#include <stdint.h>

#include "archive/database.h"
#include "archive/result_code.h"

struct TimeOfDay {
    int64_t seconds;
    uint32_t microseconds;
};

// Run state of the writer, owned by the run driver.
struct OutputState {
    int32_t saved_umask;   // -1 until first needed, then the process mask
    TimeOfDay start_time;  // taken once per run, before the first entry
};

// name: vetted UTF-8 name (modified in place while parents are probed, whole
// again on return); bytes/size: the entry's data inside the folder buffer,
// which has one spare byte behind it (bytes is null when there is no buffer).
// May print "can not set mtime" and still return RC_OK.
[[nodiscard]] ResultCode write_entry(OutputState *state, char *name, const FileEntry *entry, uint8_t *bytes,
                                     uint32_t size, bool overwrite);
