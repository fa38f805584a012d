// SPDX-License-Identifier: MIT
// The closing flush of a run of x: the queue settled, then what the run
// made brought to storage and the flush's errors read before it says OK
// (docs/writing.md).

#include <fcntl.h>
#include <unistd.h>

#include "extractor/platform.h"
#include "extractor/output_writer.h"

ResultCode finish_output(OutputState *state)
{
    ResultCode rc = settle_replacements(state);
    if (rc != RC_OK || !state->wrote)
        return rc;
    int fd = fs_open_read(".");
    if (state->flush_all || fd < 0)
        fs_sync_all();
    else if (fs_sync_fs(fd) != 0)
        rc = RC_ERROR_WRITE;
    close(fd);
    return rc;
}
