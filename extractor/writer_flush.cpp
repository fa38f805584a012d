// SPDX-License-Identifier: MIT
// The closing flush of a run of x: the queue settled, then what the run
// made brought to storage and the flush's errors read before it says OK
// (docs/writing.md).

#include <fcntl.h>
#include <unistd.h>

#include "extractor/platform.h"
#include "extractor/output_writer.h"

// The write-back of a file that the run holds open: waited for, its error
// read, then closed (some file systems, NFS among them, report a failed
// write-back at close).
static ResultCode wait_and_close(int fd)
{
    bool failed = fs_wait_writeback(fd) != 0;
    failed |= close(fd) != 0;
    return failed ? RC_ERROR_WRITE : RC_OK;
}

ResultCode keep_new_file(OutputState *state, int fd)
{
    ResultCode rc = state->pending_count == PENDING_MAX ? wait_new_files(state) : RC_OK;
    state->pending[state->pending_count++] = fd;
    return rc;
}

ResultCode wait_new_files(OutputState *state)
{
    ResultCode rc = RC_OK;
    while (state->pending_count != 0) {
        if (wait_and_close(state->pending[--state->pending_count]) != RC_OK)
            rc = RC_ERROR_WRITE;
    }
    return rc;
}

ResultCode finish_output(OutputState *state)
{
    ResultCode rc = settle_replacements(state);
    if (rc == RC_OK)
        rc = wait_new_files(state);
    if (rc != RC_OK || !state->wrote)
        return rc;
    // The closing flush. A journal that aborted fails the fsync of the
    // directory, or, once a later write saw it, leaves the file system
    // refusing writes: both are read.
    int fd = fs_open_read(".");
    if (state->flush_all || fd < 0)
        fs_sync_all();
    else if (fs_sync_fs(fd) != 0)
        rc = RC_ERROR_WRITE;
    if ((fd >= 0 && fs_sync_file(fd) != 0) || fs_turned_read_only())
        rc = RC_ERROR_WRITE;
    close(fd);
    return rc;
}
